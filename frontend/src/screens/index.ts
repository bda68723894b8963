// Every screen and popup module registers itself when imported here.
import './landing';
import './progress';
