#pragma once
// A scripted HTTP(S) peer for the client's tests: a python3 program on a
// loopback port that answers the n-th request it reads with the raw bytes
// scripted for n (or the default answer), closes the connection, and writes
// each request down (head and body) for the test to read. With a certificate
// and key it speaks TLS.
#include <string>
#include <vector>

#include "support/ExternalProgram.h"
#include "support/TempDir.h"

namespace clienttest {

inline const char* sequenceServerScript() {
  return R"PY(
import os, socket, ssl, sys, threading
port = int(sys.argv[1]); d = sys.argv[2]
ctx = None
if len(sys.argv) > 4:
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(sys.argv[3], sys.argv[4])
lock = threading.Lock()
counter = [0]
def answer(n):
    for name in ('resp.%d' % n, 'resp.default'):
        p = os.path.join(d, name)
        if os.path.exists(p):
            with open(p, 'rb') as fh:
                return fh.read()
    return b'HTTP/1.1 500 Unscripted\r\nContent-Length: 0\r\nConnection: close\r\n\r\n'
def serve(conn):
    try:
        if ctx is not None:
            conn = ctx.wrap_socket(conn, server_side=True)
        buf = b''
        while b'\r\n\r\n' not in buf:
            data = conn.recv(65536)
            if not data:
                return
            buf += data
        head, rest = buf.split(b'\r\n\r\n', 1)
        length = 0
        for line in head.split(b'\r\n')[1:]:
            k, _, v = line.partition(b':')
            if k.strip().lower() == b'content-length':
                length = int(v.strip())
        while len(rest) < length:
            data = conn.recv(65536)
            if not data:
                break
            rest += data
        with lock:
            counter[0] += 1
            n = counter[0]
        tmp = os.path.join(d, 'tmp.%d' % n)
        with open(tmp, 'wb') as fh:
            fh.write(head + b'\r\n\r\n' + rest)
        os.rename(tmp, os.path.join(d, 'req.%d' % n))
        reply = answer(n)
        if reply == b'HOLD':
            conn.settimeout(5)
            try:
                while conn.recv(65536):
                    pass
            except Exception:
                pass
            return
        conn.sendall(reply)
    except Exception as e:
        sys.stderr.write('error %r\n' % e)
    finally:
        try:
            conn.close()
        except Exception:
            pass
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', port)); s.listen(16)
print('listening', flush=True)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";
}

class SequenceHttpServer {
 public:
  static constexpr const char* kHold = "HOLD";
  SequenceHttpServer() { m_dir.write("server.py", sequenceServerScript()); }
  // The answer to the n-th request (1-based); n = 0 sets the default answer.
  // kHold answers nothing and keeps the connection (up to 5 s).
  void script(int n, const std::string& bytes) {
    m_dir.write(n == 0 ? std::string("resp.default") : "resp." + std::to_string(n), bytes);
  }
  // Starts the server (TLS when both files are given); the port, or 0.
  int start(const std::string& certFile = "", const std::string& keyFile = "") {
    m_port = m_program.startWithPort(
        [&](int port) {
          std::vector<std::string> args{"python3", "-u", m_dir.file("server.py"), std::to_string(port), m_dir.path()};
          if (!certFile.empty()) {
            args.push_back(certFile);
            args.push_back(keyFile);
          }
          return args;
        },
        [&](int) { return m_program.output().find("listening") != std::string::npos; }, testsupport::PORT_TCP);
    return m_port;
  }
  int port() const { return m_port; }
  std::string request(int n) const { return testsupport::readFile(m_dir.file("req." + std::to_string(n))); }
  int requestCount() const {
    int n = 0;
    while (!request(n + 1).empty()) ++n;
    return n;
  }
  std::string describe() const { return m_program.describe(); }

  // A complete answer with a body.
  static std::string response(const std::string& statusLine, const std::string& headers, const std::string& body) {
    return "HTTP/1.1 " + statusLine + "\r\n" + headers + "Content-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

 private:
  testsupport::TempDir m_dir{"rcse-client-http"};
  testsupport::ExternalProgram m_program;
  int m_port = 0;
};

}  // namespace clienttest
