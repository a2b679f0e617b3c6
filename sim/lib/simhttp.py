"""HTTP servers of the simulated peers, plain or TLS, on a loopback port.

The TLS handshake runs in the request's own thread (TlsHandler.setup), never in the
accept loop, so one slow or broken client cannot hold up the others."""
import socket
import ssl
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


def server_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


class TlsHandler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *a):
        pass

    def setup(self):
        super().setup()
        if isinstance(self.connection, ssl.SSLSocket):
            try:
                self.connection.do_handshake()
            except (ssl.SSLError, OSError):
                self.close_connection = True


class TlsServer(ThreadingHTTPServer):
    """Serves `handler` with TLS when `ssl_ctx` is given, plain HTTP otherwise."""
    daemon_threads = True
    allow_reuse_address = True
    no_delay = False

    def __init__(self, addr, handler, ssl_ctx):
        self.ssl_ctx = ssl_ctx
        super().__init__(addr, handler)

    def get_request(self):
        sock, addr = self.socket.accept()
        if self.no_delay:
            sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        if self.ssl_ctx:
            sock = self.ssl_ctx.wrap_socket(sock, server_side=True, do_handshake_on_connect=False)
        return sock, addr
