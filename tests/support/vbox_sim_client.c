/* The simulated VirtualBox's programs for tests: VBoxManage, VirtualBoxVM and
 * vboxsim_ctl are this one binary (told apart by the name it runs under). With
 * PEXIL_SIM_VBOX_SERVER naming the socket of sim/lib/vboxsim_server.py, a call hands its
 * standard descriptors, arguments, folder and environment to that simulator and ends with the
 * call's exit code: no interpreter starts per call. Without it the call runs the Python
 * programs in sim/ directly, as sim/bin does. */
#include <errno.h>
#include <fcntl.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

/* main picks the program from the name it was started under, then either replaces itself through
   run_direct or makes a single request over a Unix stream socket. The request is a four-byte
   length carrying the descriptors, then a body of strings gathered by put and written by send_all.
   main then blocks until four reply bytes arrive and returns them as its exit status. Its own
   failures end with 2 for an unknown name, 127 when the interpreter cannot be executed and 70 for
   the rest. */
extern char** environ;

struct buf {
  char* data;
  size_t len, cap;
};

/* Appends `s` with its terminating NUL, which marks where each string ends, so an empty argument
   still takes one byte. A zeroed buf is a valid empty one, as realloc of NULL allocates. */
static void put(struct buf* b, const char* s) {
  size_t n = strlen(s) + 1;
  if (b->len + n > b->cap) {
    b->cap = (b->len + n) * 2;
    b->data = realloc(b->data, b->cap);
    if (!b->data) abort();
  }
  memcpy(b->data + b->len, s, n);
  b->len += n;
}

/* Matches by prefix, so a name with a suffix still counts, and returns the table's own spelling,
   which run_direct compares exactly. */
static const char* program_of(const char* argv0) {
  const char* base = strrchr(argv0, '/');
  base = base ? base + 1 : argv0;
  static const char* names[] = {"VBoxManage", "VirtualBoxVM", "vboxsim_ctl"};
  for (size_t i = 0; i < sizeof names / sizeof names[0]; ++i)
    if (strncmp(base, names[i], strlen(names[i])) == 0) return names[i];
  return NULL;
}

static int run_direct(const char* prog, int argc, char** argv) {
  const char* script = strcmp(prog, "VBoxManage") == 0     ? PEXIL_SIM_DIR "/bin/VBoxManage"
                       : strcmp(prog, "VirtualBoxVM") == 0 ? PEXIL_SIM_DIR "/bin/VirtualBoxVM"
                                                           : PEXIL_SIM_DIR "/lib/vboxsim_ctl.py";
  /* With argc 3, slots 0 to 2 are the fixed words, 3 and 4 the arguments, and the zeroed slot 5
     ends the list for execv. */
  char** args = calloc((size_t)argc + 3, sizeof *args);
  if (!args) return 70;
  args[0] = "/usr/bin/python3";
  args[1] = "-SB";
  args[2] = (char*)script;
  for (int i = 1; i < argc; ++i) args[i + 2] = argv[i];
  execv(args[0], args);
  fprintf(stderr, "%s: cannot run %s: %s\n", prog, args[0], strerror(errno));
  return 127;
}

static int send_all(int fd, const char* p, size_t n) {
  while (n) {
    /* MSG_NOSIGNAL turns a closed peer into an error return instead of a fatal SIGPIPE, so main
       can still print its message. */
    ssize_t w = send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return -1;
    p += w;
    n -= (size_t)w;
  }
  return 0;
}

int main(int argc, char** argv) {
  const char* prog = program_of(argv[0]);
  if (!prog) {
    fprintf(stderr, "%s: run me as VBoxManage, VirtualBoxVM or vboxsim_ctl\n", argv[0]);
    return 2;
  }
  const char* path = getenv("PEXIL_SIM_VBOX_SERVER");
  if (!path || !*path) return run_direct(prog, argc, argv);

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_un addr = {.sun_family = AF_UNIX};
  /* Equal length is refused too, because strcpy also needs room for the NUL. */
  if (strlen(path) >= sizeof addr.sun_path) {
    fprintf(stderr, "%s: socket path too long: %s\n", prog, path);
    return 70;
  }
  strcpy(addr.sun_path, path);
  if (fd < 0 || connect(fd, (struct sockaddr*)&addr, sizeof addr) != 0) {
    fprintf(stderr, "%s: the simulated VirtualBox at %s does not answer: %s\n", prog, path, strerror(errno));
    return 70;
  }

  struct buf body = {0};
  char* cwd = getcwd(NULL, 0);
  char count[16];
  snprintf(count, sizeof count, "%d", argc - 1);
  put(&body, prog);
  put(&body, cwd ? cwd : "/");
  /* The count tells where the arguments stop and the environment starts, since both are plain
     strings in one run. */
  put(&body, count);
  for (int i = 1; i < argc; ++i) put(&body, argv[i]);
  for (char** e = environ; *e; ++e) put(&body, *e);

  /* A closed standard descriptor cannot be handed over: the call gets /dev/null there. */
  for (int i = 0; i < 3; ++i)
    if (fcntl(i, F_GETFD) < 0) open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
  int fds[3] = {0, 1, 2};
  uint32_t size = (uint32_t)body.len;
  /* Least significant byte first on any host: 300 becomes 44, 1, 0, 0. */
  unsigned char header[4] = {size & 0xff, (size >> 8) & 0xff, (size >> 16) & 0xff, size >> 24};
  /* The cmsghdr member only gives the byte array the alignment that the header written into it
     needs. */
  union {
    char buf[CMSG_SPACE(sizeof fds)];
    struct cmsghdr align;
  } control;
  memset(&control, 0, sizeof control);
  struct iovec iov = {.iov_base = header, .iov_len = sizeof header};
  struct msghdr msg = {.msg_iov = &iov, .msg_iovlen = 1, .msg_control = control.buf,
                       .msg_controllen = sizeof control.buf};
  struct cmsghdr* c = CMSG_FIRSTHDR(&msg);
  c->cmsg_level = SOL_SOCKET;
  c->cmsg_type = SCM_RIGHTS;
  c->cmsg_len = CMSG_LEN(sizeof fds);
  memcpy(CMSG_DATA(c), fds, sizeof fds);
  ssize_t sent;
  do sent = sendmsg(fd, &msg, MSG_NOSIGNAL);
  while (sent < 0 && errno == EINTR);
  if (sent != (ssize_t)sizeof header || send_all(fd, body.data, body.len) != 0) {
    fprintf(stderr, "%s: cannot send the call to %s: %s\n", prog, path, strerror(errno));
    return 70;
  }

  unsigned char reply[4];
  size_t got = 0;
  while (got < sizeof reply) {
    ssize_t r = recv(fd, reply + got, sizeof reply - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) {
      fprintf(stderr, "%s: the simulated VirtualBox ended the call without an exit code\n", prog);
      return 70;
    }
    got += (size_t)r;
  }
  /* The casts to unsigned keep a top byte of 128 or more from overflowing int when shifted by 24. */
  return (int)((uint32_t)reply[0] | (uint32_t)reply[1] << 8 | (uint32_t)reply[2] << 16 | (uint32_t)reply[3] << 24);
}
