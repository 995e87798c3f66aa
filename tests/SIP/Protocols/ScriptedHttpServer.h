#pragma once
// A scripted HTTP peer for tests: a small python3 program that accepts
// connections on a loopback port, reads one request (headers and a body by
// Content-Length), writes down its head, and answers with the raw bytes the
// test scripted for the request's path: pieces written one by one with
// pauses between them, then a close or a held connection. Given a
// certificate and its key it speaks HTTPS.
#include <string>
#include <utility>
#include <vector>

#include "support/ExternalProgram.h"
#include "support/TempDir.h"

namespace httptest {

// One step of an answer.
struct Step {
  enum Kind { Send, Sleep, Close, Hold, CloseNotify };
  Kind kind;
  std::string bytes;
  int ms = 0;
  static Step send(std::string b) { return Step{Send, std::move(b), 0}; }
  static Step sleep(int ms) { return Step{Sleep, "", ms}; }
  static Step close() { return Step{Close, "", 0}; }
  // Keeps the connection open (until the client closes or 30 s pass).
  static Step hold() { return Step{Hold, "", 0}; }
  // Over TLS: sends close_notify, then closes (a plain close sends none).
  static Step closeNotify() { return Step{CloseNotify, "", 0}; }
};

inline const char* serverScript() {
  return R"PY(
import socket, ssl, sys, threading, time, os
port = int(sys.argv[1]); scriptdir = sys.argv[2]
tls = None
if len(sys.argv) > 4:
    tls = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    tls.load_cert_chain(sys.argv[3], sys.argv[4])
def load(path):
    name = path.split('?')[0].strip('/').replace('/', '_') or 'root'
    f = os.path.join(scriptdir, name + '.steps')
    if not os.path.exists(f):
        f = os.path.join(scriptdir, 'default.steps')
    steps = []
    with open(f, 'rb') as fh:
        data = fh.read()
    while data:
        kind = data[0:1]; n = int(data[1:11]); payload = data[11:11+n]; data = data[11+n:]
        steps.append((kind, payload))
    return steps
lock = threading.Lock()
counter = [0]
def serve(conn):
    try:
        if tls:
            conn = tls.wrap_socket(conn, server_side=True)
        buf = b''
        while b'\r\n\r\n' not in buf:
            d = conn.recv(65536)
            if not d:
                return
            buf += d
        head, rest = buf.split(b'\r\n\r\n', 1)
        length = 0
        for line in head.split(b'\r\n')[1:]:
            k, _, v = line.partition(b':')
            if k.strip().lower() == b'content-length':
                length = int(v.strip())
        while len(rest) < length:
            d = conn.recv(65536)
            if not d:
                break
            rest += d
        with lock:
            counter[0] += 1
            idx = counter[0]
        with open(os.path.join(scriptdir, 'request.%d' % idx), 'wb') as fh:
            fh.write(head + b'\r\n\r\n' + rest)
        os.rename(os.path.join(scriptdir, 'request.%d' % idx), os.path.join(scriptdir, 'req.%d' % idx))
        path = head.split(b'\r\n')[0].split(b' ')[1].decode('latin-1')
        for kind, payload in load(path):
            if kind == b'S':
                conn.sendall(payload)
            elif kind == b'P':
                time.sleep(int(payload) / 1000.0)
            elif kind == b'C':
                conn.shutdown(socket.SHUT_RDWR)
                return
            elif kind == b'N':
                conn = conn.unwrap()
                conn.shutdown(socket.SHUT_RDWR)
                return
            elif kind == b'H':
                conn.settimeout(30)
                try:
                    while conn.recv(65536):
                        pass
                except Exception:
                    pass
                return
    except Exception as e:
        sys.stderr.write('error %r\n' % e)
    finally:
        conn.close()
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', port)); s.listen(64)
print('listening', flush=True)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";
}

class ScriptedHttpServer {
 public:
  ScriptedHttpServer() {
    m_dir.write("server.py", serverScript());
    m_dir.write("default.steps", encode({Step::send("HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"),
                                         Step::hold()}));
  }
  // Scripts the answer for a path ("/a/b" -> "a_b"; "/" -> "root").
  void script(const std::string& path, const std::vector<Step>& steps) {
    std::string name = path;
    while (!name.empty() && name.front() == '/') name.erase(0, 1);
    while (!name.empty() && name.back() == '/') name.pop_back();
    for (char& c : name)
      if (c == '/') c = '_';
    if (name.empty()) name = "root";
    m_dir.write(name + ".steps", encode(steps));
  }
  // Starts the server (HTTPS with a certificate and key file); the port, or 0.
  int start(const std::string& certificate = "", const std::string& key = "") {
    m_port = m_program.startWithPort(
        [&](int port) {
          std::vector<std::string> args{"python3", "-u", m_dir.file("server.py"), std::to_string(port), m_dir.path()};
          if (!certificate.empty()) {
            args.push_back(certificate);
            args.push_back(key);
          }
          return args;
        },
        [&](int) { return m_program.output().find("listening") != std::string::npos; }, testsupport::PORT_TCP);
    return m_port;
  }
  int port() const { return m_port; }
  // The head (and body) of the n-th request served (1-based); empty when
  // there is none yet.
  std::string request(int n) const { return testsupport::readFile(m_dir.file("req." + std::to_string(n))); }
  int requestCount() const {
    int n = 0;
    while (!request(n + 1).empty()) ++n;
    return n;
  }
  std::string describe() const { return m_program.describe(); }

 private:
  static std::string encode(const std::vector<Step>& steps) {
    std::string out;
    for (const Step& s : steps) {
      std::string payload;
      char kind = 'S';
      switch (s.kind) {
        case Step::Send: kind = 'S'; payload = s.bytes; break;
        case Step::Sleep: kind = 'P'; payload = std::to_string(s.ms); break;
        case Step::Close: kind = 'C'; break;
        case Step::Hold: kind = 'H'; break;
        case Step::CloseNotify: kind = 'N'; break;
      }
      char len[16];
      snprintf(len, sizeof len, "%010zu", payload.size());
      out += kind;
      out += len;
      out += payload;
    }
    return out;
  }

  testsupport::TempDir m_dir{"rcse-http"};
  testsupport::ExternalProgram m_program;
  int m_port = 0;
};

}  // namespace httptest
