// Every screen and popup module registers itself when imported here.
import './landing';
import './consent';
import './progress';
import './configure';
import './setview';
import './export';
import './settings';
import './support';
import './aijobs/AiNotice';
import './configure-top';
