// Leak reports of the sanitizer builds: compiled into every program of such a build, so the
// programs carry their own rules whichever command runs them.
//
// A leak counts only where our code can be at fault. The system's GL stack, which GDK and
// WebKit load for their GL set-up, keeps allocations we never see: Mesa's GLX and EGL
// front-ends and the driver they load. When the driver is unloaded again before the leak
// check, the frame-pointer stack of its allocation runs into code that is no longer mapped
// and ends at an unknown module; nothing of ours is ever unloaded, so such a stack is never
// ours. A leak whose stack passes through our code alone is still reported.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:<unknown module>\n"
         "leak:libGLX_mesa.so\n"
         "leak:libEGL_mesa.so\n"
         "leak:libglapi.so\n"
         "leak:libgallium\n"
         "leak:_dri.so\n"
         "leak:libLLVM\n";
}
