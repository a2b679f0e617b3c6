// The page's entry: the shell, then every piece in the order they register (the order their
// after-render steps run in), then the start-up once there is a page to draw. Without a DOM
// (node's tests) nothing starts.
import { HAS_DOM } from './core/util.js';
import { startup } from './shell/events.js';
import './shell/shell.js';
import './look.js';
import './tips.js';
import './ann.js';
import './settings.js';
import './vbox.js';
import './images.js';
import './account.js';
import './hostx.js';
import './routes.js';
import './lan.js';
import './share.js';
import './fusion.js';
import './unstable.js';
import './upgrade.js';
import './console.js';
import './diag.js';
import './hostproxy.js';
import './create.js';
import './update.js';
import './chat/chat.js';
import './chat/texts.js';
import './chat/composer-helpers.js';
import './chat/nav.js';
import './chat/versions.js';
import './chat/project.js';
import './feishu/relay.js';
import './feishu/binding.js';

if (HAS_DOM) startup();
