import { registerPopup, registerScreen } from '../../app/registry';
import { GenreGuide, SourceGuide } from './Guides';
import { Landing } from './Landing';

registerScreen('landing', Landing);
registerPopup('source-guide', SourceGuide);
registerPopup('genre', GenreGuide);
