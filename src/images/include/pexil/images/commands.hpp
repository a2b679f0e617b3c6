#pragma once

namespace pexil::api {
class ReleaseCheck;
}
namespace pexil::virtualbox {
class InstallerSources;
}

namespace pexil::images {
// Registers image_status and use_local_image, and keeps the release-signature check the
// image download is held to.
void register_commands(const api::ReleaseCheck& releases);
// The check handed over at registration; a use before it throws.
const api::ReleaseCheck& release_check();
// What this subsystem lends the VirtualBox installer: the release manifest's VirtualBox
// package and the downloader.
virtualbox::InstallerSources& installer_sources();
}  // namespace pexil::images
