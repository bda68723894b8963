// Every screen and popup module registers itself when imported here.
import './landing';
import './consent';
import './progress';
import './configure-top';
