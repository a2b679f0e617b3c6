#pragma once
// Names of the service client, its session, the release check and the settings, for headers that only hand them on.

namespace pexil::api {
class Service;
class ApiSession;
class ReleaseCheck;
struct Settings;
}  // namespace pexil::api
