#pragma once
// A scripted auto-configuration server for tests: a python3 program on one
// loopback port that serves TLS and plain HTTP alike (it peeks at the first
// byte: 0x16 starts a TLS handshake), writes down every raw request it reads
// ("req.N", with "tls.N" for the TLS ones) and answers the N-th request with
// the raw bytes the test put in "resp.N" (else "resp.default"); an answer
// "HOLD" keeps the connection open without answering.
#include <strings.h>
#include <sys/stat.h>

#include <string>
#include <utility>
#include <vector>

#include "support/ExternalProgram.h"
#include "support/TempDir.h"

namespace acstest {

inline const char* acsScript() {
  return R"PY(
import socket, ssl, sys, threading, os, time
port = int(sys.argv[1]); folder = sys.argv[2]; cert = sys.argv[3]; key = sys.argv[4]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.load_cert_chain(cert, key)
lock = threading.Lock()
counter = [0]
def answer_for(n):
    for name in ('resp.%d' % n, 'resp.default'):
        p = os.path.join(folder, name)
        if os.path.exists(p):
            with open(p, 'rb') as fh:
                return fh.read()
    return b'HTTP/1.1 500 No Script\r\nContent-Length: 0\r\nConnection: close\r\n\r\n'
def serve(conn):
    try:
        conn.settimeout(30)
        first = conn.recv(1, socket.MSG_PEEK)
        if not first:
            return
        tls = first[0] == 0x16
        if tls:
            conn = ctx.wrap_socket(conn, server_side=True)
        buf = b''
        while True:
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
            buf = rest[length:]
            with lock:
                counter[0] += 1
                n = counter[0]
            tmp = os.path.join(folder, 'tmp.%d' % n)
            with open(tmp, 'wb') as fh:
                fh.write(head + b'\r\n\r\n')
            if tls:
                open(os.path.join(folder, 'tls.%d' % n), 'wb').close()
            os.rename(tmp, os.path.join(folder, 'req.%d' % n))
            data = answer_for(n)
            if data.strip() == b'HOLD':
                try:
                    while conn.recv(65536):
                        pass
                except Exception:
                    pass
                return
            conn.sendall(data)
            if b'connection: close' in data.lower():
                return
    except Exception as e:
        sys.stderr.write('error %r\n' % (e,))
    finally:
        try:
            conn.close()
        except Exception:
            pass
s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(('127.0.0.1', port)); s.listen(64)
print('listening', flush=True)
while True:
    c, _ = s.accept()
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY";
}

// A complete HTTP response with Content-Length and "Connection: close".
inline std::string response(int status, const std::string& reason, const std::vector<std::string>& headers,
                            const std::string& body) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n";
  for (const std::string& h : headers) out += h + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
  return out;
}

class AcsServer {
 public:
  AcsServer() { m_dir.write("acs.py", acsScript()); }
  ~AcsServer() { m_program.stop(); }

  // Answer of the n-th request (1-based); n 0 sets the default answer.
  void answer(int n, const std::string& raw) {
    m_dir.write(n == 0 ? std::string("resp.default") : "resp." + std::to_string(n), raw);
  }
  // Starts the server with a certificate and key; the port, or 0.
  int start(const std::string& cert, const std::string& key) {
    m_port = m_program.startWithPort(
        [&](int port) {
          return std::vector<std::string>{"python3", "-u", m_dir.file("acs.py"), std::to_string(port), m_dir.path(),
                                          cert, key};
        },
        [&](int) { return m_program.output().find("listening") != std::string::npos; }, testsupport::PORT_TCP);
    return m_port;
  }
  int port() const { return m_port; }
  // The raw head of the n-th request (1-based); empty when none yet.
  std::string request(int n) const { return testsupport::readFile(m_dir.file("req." + std::to_string(n))); }
  bool overTls(int n) const {
    struct stat st;
    return ::stat(m_dir.file("tls." + std::to_string(n)).c_str(), &st) == 0;
  }
  int requestCount() const {
    int n = 0;
    while (!request(n + 1).empty()) ++n;
    return n;
  }
  bool waitForRequests(int n, int timeoutMs = 15000) const {
    return testsupport::waitUntil([&] { return requestCount() >= n; }, timeoutMs);
  }
  // The query of the n-th request's request line (the text after "?").
  std::string query(int n) const {
    const std::string head = request(n);
    const size_t lineEnd = head.find("\r\n");
    const std::string line = head.substr(0, lineEnd);
    const size_t q = line.find('?');
    if (q == std::string::npos) return "";
    const size_t end = line.rfind(' ');
    return line.substr(q + 1, end - q - 1);
  }
  // The value of a header of the n-th request, or "<none>".
  std::string header(int n, const std::string& name) const {
    const std::string head = request(n);
    size_t pos = head.find("\r\n");
    while (pos != std::string::npos && pos + 2 < head.size()) {
      const size_t end = head.find("\r\n", pos + 2);
      const std::string line = head.substr(pos + 2, end - pos - 2);
      const size_t colon = line.find(':');
      if (colon != std::string::npos && strcasecmp(line.substr(0, colon).c_str(), name.c_str()) == 0) {
        size_t v = colon + 1;
        while (v < line.size() && line[v] == ' ') ++v;
        return line.substr(v);
      }
      pos = end;
    }
    return "<none>";
  }
  std::string describe() const { return m_program.describe(); }

 private:
  testsupport::TempDir m_dir{"rcse-acs"};
  testsupport::ExternalProgram m_program;
  int m_port = 0;
};

}  // namespace acstest
