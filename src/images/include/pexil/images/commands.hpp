#pragma once

namespace pexil::images {
// Registers image_status and use_local_image, and lends the VirtualBox installer the
// release manifest, the signature check and the downloader.
void register_commands();
}  // namespace pexil::images
