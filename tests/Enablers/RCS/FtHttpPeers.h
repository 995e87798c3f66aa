/*
 * Gives tests two real HTTP servers on loopback, each a child process working out of its own
 * temporary directory. That directory is the channel between test and server: the test writes
 * configuration, static files or scripted answers into it, and reads logs, uploads and recorded
 * requests back out. The port is settled only in start(), so URLs are meaningful only after it has
 * succeeded. Scripted answers are looked up again for each request, so they may be written before
 * or after the start.
 */
#pragma once
// The peers of file transfer over HTTP in tests (Debian has no content
// server of that kind):
// - FtHttpApache: apache2 on a free loopback port with digest
//   authentication in front of a python3 CGI that stores the upload and
//   prints the file-info document, and static files (Range answers) under
//   /files/; its access log shows every request line, status and
//   Content-Length.
// - FtHttpScript: a python3 http.server script for what apache will not do:
//   per path a sequence of raw answers (the last one repeats), one held
//   part-way until the test releases it, every request (head and body)
//   written down.
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "SAL/Utils/Digest.h"
#include "support/ExternalProgram.h"
#include "support/TempDir.h"

namespace fthttptest {

// The script logs each request before it parses the body, so a refused upload leaves a log line
// too. It splits the body at the boundary, skips pieces without a blank line (such as the closing
// marker) and drops the CRLF before the next boundary. The sizes in the document are those of the
// bytes received, and the thumbnail entry appears only if that part was sent.
inline const char* uploadCgi() {
  // The shebang has to follow the opening parenthesis directly: the kernel honours "#!" only as
  // the first two bytes of an executable file.
  return R"PY(#!/usr/bin/python3
import os, sys
root = os.environ.get('FT_ROOT', '/nonexistent')
length = int(os.environ.get('CONTENT_LENGTH', '0') or '0')
body = sys.stdin.buffer.read(length)
ctype = os.environ.get('CONTENT_TYPE', '')
with open(os.path.join(root, 'cgi.log'), 'a') as log:
    log.write('auth=%s user=%s type=%s length=%d\n' % (os.environ.get('AUTH_TYPE', ''),
              os.environ.get('REMOTE_USER', ''), ctype, length))
boundary = ctype.split('boundary=', 1)[1].encode() if 'boundary=' in ctype else b''
name = None
data = None
thumb = None
for part in body.split(b'--' + boundary):
    if b'\r\n\r\n' not in part:
        continue
    head, content = part.split(b'\r\n\r\n', 1)
    if content.endswith(b'\r\n'):
        content = content[:-2]
    if b'name="File"' in head:
        name = head.split(b'filename="', 1)[1].split(b'"', 1)[0].decode()
        data = content
    elif b'name="Thumbnail"' in head:
        thumb = content
if data is None:
    sys.stdout.write('Status: 400 Bad Request\r\nContent-Type: text/plain\r\n\r\nno file\n')
    sys.exit(0)
with open(os.path.join(root, 'htdocs', 'files', 'up-' + name), 'wb') as f:
    f.write(data)
port = os.environ.get('SERVER_PORT')
doc = '<?xml version="1.0" encoding="UTF-8"?>\n<file>'
if thumb is not None:
    with open(os.path.join(root, 'htdocs', 'files', 'thumb-' + name), 'wb') as f:
        f.write(thumb)
    doc += ('<file-info type="thumbnail"><file-size>%d</file-size>'
            '<data url="http://127.0.0.1:%s/files/thumb-%s" until="2030-01-01T00:00:00Z"/></file-info>'
            % (len(thumb), port, name))
doc += ('<file-info type="file"><file-size>%d</file-size>'
        '<data url="http://127.0.0.1:%s/files/up-%s" until="2030-01-01T00:00:00Z"/></file-info></file>\n'
        % (len(data), port, name))
sys.stdout.write('Content-Type: application/vnd.gsma.rcs-ft-http+xml\r\n\r\n' + doc)
)PY";
}

class FtHttpApache {
 public:
  // The credentials given here are the ones the upload URL will accept. False means the
  // directories could not be made or no port was obtained.
  bool start(const char* user, const char* password) {
    ::chmod(m_dir.path().c_str(), 0755);  // the workers and the CGI run as nobody
    std::error_code error;
    std::filesystem::create_directories(m_dir.path() + "/htdocs/files", error);
    std::filesystem::create_directories(m_dir.path() + "/cgi-bin", error);
    if (error) return false;
    ::chmod((m_dir.path() + "/htdocs").c_str(), 0755);
    ::chmod((m_dir.path() + "/htdocs/files").c_str(), 0777);
    ::chmod((m_dir.path() + "/cgi-bin").c_str(), 0755);
    m_dir.write("cgi-bin/upload.py", uploadCgi());
    ::chmod(m_dir.file("cgi-bin/upload.py").c_str(), 0755);
    // The log is created up front and opened to all writers because a CGI running as nobody cannot
    // create files in the 0755 root directory.
    m_dir.write("cgi.log", "");
    ::chmod(m_dir.file("cgi.log").c_str(), 0666);
    uint8_t digest[16];
    // The realm in the middle must equal the AuthName in config(), or no digest answer can match
    // the stored hash.
    const std::string a1 = std::string(user) + ":rcs.test:" + password;
    SAL::MD5::digest(a1.c_str(), digest);
    std::string hex;
    // The comma keeps both appends in the loop body. The high half comes first, in lower case:
    // 0xA5 becomes "a5".
    for (uint8_t b : digest) hex += "0123456789abcdef"[b >> 4], hex += "0123456789abcdef"[b & 15];
    m_dir.write("htdigest", std::string(user) + ":rcs.test:" + hex + "\n");
    ::chmod(m_dir.file("htdigest").c_str(), 0644);
    m_port = m_program.startWithPort(
        [&](int port) {
          // The configuration names the port, so it is written afresh for each port tried, before
          // the command is returned.
          m_dir.write("httpd.conf", config(port));
          // With -X apache stays a single process in the foreground, so the pid checked below is
          // that of the listener itself.
          return std::vector<std::string>{"apache2", "-X", "-f", m_dir.file("httpd.conf")};
        },
        [&](int port) { return testsupport::processListensOn(m_program.pid(), port); }, testsupport::PORT_TCP);
    return m_port > 0;
  }
  int port() const { return m_port; }
  std::string root() const { return m_dir.path(); }
  // Uploads are found here under the prefix the CGI adds: "doc.pdf" is stored as "up-doc.pdf" and
  // its thumbnail as "thumb-doc.pdf".
  std::string filePath(const std::string& name) const { return m_dir.path() + "/htdocs/files/" + name; }
  std::string putFile(const std::string& name, const std::string& bytes) {
    const std::string p = m_dir.write("htdocs/files/" + name, bytes);
    ::chmod(p.c_str(), 0644);
    return p;
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
  // A line holds the request line, final status, request Content-Length and request Range, with
  // "-" for an absent header, as in "GET /files/a HTTP/1.1 206 - bytes=1000-".
  std::string accessLog() const { return testsupport::readFile(m_dir.file("access.log")); }
  std::string cgiLog() const { return testsupport::readFile(m_dir.file("cgi.log")); }
  std::string describe() const {
    return m_program.describe() + testsupport::readFile(m_dir.file("error.log")) + accessLog();
  }

 private:
  std::string config(int port) {
    const std::string d = m_dir.path();
    const std::string m = "/usr/lib/apache2/modules/";
    std::string c = "ServerRoot \"" + d + "\"\nServerName 127.0.0.1\nListen 127.0.0.1:" + std::to_string(port) +
                    "\nPidFile " + d + "/httpd.pid\nErrorLog " + d + "/error.log\nLogLevel info\n"
                    "User nobody\nGroup nogroup\n"
                    "LogFormat \"%r %>s %{Content-Length}i %{Range}i\" ft\nCustomLog " + d + "/access.log ft\n";
    // This configuration replaces the system's, so each module its directives rely on must be
    // listed; "cgi" expands to cgi_module and mod_cgi.so.
    for (const char* module : {"mpm_prefork", "authz_core", "authn_core", "authn_file", "authz_user", "auth_digest",
                               "alias", "cgi", "env"})
      c += std::string("LoadModule ") + module + "_module " + m + "mod_" + module + ".so\n";
    // Only cgi-bin asks for a digest; files under htdocs are open to all. SetEnv passes the CGI
    // the directory where it stores its log and uploads.
    c += "DocumentRoot \"" + d + "/htdocs\"\n<Directory \"" + d + "/htdocs\">\n  Require all granted\n</Directory>\n"
         "ScriptAlias /cgi-bin/ \"" + d + "/cgi-bin/\"\n"
         "<Directory \"" + d + "/cgi-bin\">\n  Options +ExecCGI\n  SetEnv FT_ROOT \"" + d + "\"\n"
         "  AuthType Digest\n  AuthName \"rcs.test\"\n  AuthDigestProvider file\n"
         "  AuthUserFile \"" + d + "/htdigest\"\n  Require valid-user\n</Directory>\n";
    return c;
  }

  // Declared before the program, so the directory is destroyed after it.
  testsupport::TempDir m_dir{"rcse-ftapache"};
  testsupport::ExternalProgram m_program;
  int m_port = 0;
};

// Each request is recorded under a temporary name and renamed before it is answered, so a reader
// never sees half of one. The answer search counts down: with answers 1 and 2 given, a fifth
// request gets answer 2, and a path without answers gets a 404. The connection closes after each
// answer, which also ends a body sent without a length.
inline const char* scriptServer() {
  // The raw literal leaves escapes to Python, where the hold mark becomes the same six bytes that
  // hold() returns.
  return R"PY(
import http.server, os, sys, threading, time
port = int(sys.argv[1]); root = sys.argv[2]
lock = threading.Lock()
seen = {}
counter = [0]
class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *args):
        pass
    def answer(self):
        length = int(self.headers.get('Content-Length', '0') or '0')
        body = self.rfile.read(length) if length else b''
        key = self.path.split('?')[0].strip('/').replace('/', '_') or 'root'
        with lock:
            counter[0] += 1
            n = counter[0]
            seen[key] = seen.get(key, 0) + 1
            i = seen[key]
        with open(os.path.join(root, 'req.tmp.%d' % n), 'wb') as f:
            head = ''.join('%s: %s\r\n' % (k, v) for k, v in self.headers.items())
            f.write(self.requestline.encode() + b'\r\n' + head.encode('latin-1') + b'\r\n' + body)
        os.rename(os.path.join(root, 'req.tmp.%d' % n), os.path.join(root, 'req.%d' % n))
        while i > 0 and not os.path.exists(os.path.join(root, '%s.%d.resp' % (key, i))):
            i -= 1
        f = os.path.join(root, '%s.%d.resp' % (key, i))
        data = open(f, 'rb').read() if i > 0 else b'HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n'
        # An answer may stop at a hold mark until the test releases it.
        head, mark, rest = data.partition(b'\0HOLD\0')
        self.wfile.write(head)
        self.wfile.flush()
        if mark:
            for _ in range(3000):
                if os.path.exists(os.path.join(root, 'release')):
                    break
                time.sleep(0.01)
            self.wfile.write(rest)
            self.wfile.flush()
        self.close_connection = True
    do_GET = answer
    do_POST = answer
http.server.ThreadingHTTPServer.allow_reuse_address = True
server = http.server.ThreadingHTTPServer(('127.0.0.1', port), Handler)
print('listening', flush=True)
server.serve_forever()
)PY";
}

class FtHttpScript {
 public:
  FtHttpScript() { m_dir.write("server.py", scriptServer()); }
  // The raw answer to the n-th request (1-based) for a path; the last one
  // given repeats.
  void answer(const std::string& path, int n, const std::string& raw) {
    // This must arrive at the same key as the server: "/a/b" becomes "a_b". The server also drops
    // a query and trailing slashes, so leave those out here.
    std::string key = path;
    while (!key.empty() && key.front() == '/') key.erase(0, 1);
    for (char& c : key)
      if (c == '/') c = '_';
    m_dir.write(key + "." + std::to_string(n) + ".resp", raw);
  }
  // An answer holding hold() sends what comes before it, then waits (30 s
  // at most) for release() before it sends the rest.
  static std::string hold() { return std::string("\0HOLD\0", 6); }
  // The release file stays in place, so later holds of this server no longer wait either.
  void release() { m_dir.write("release", ""); }
  int start() {
    m_port = m_program.startWithPort(
        [&](int port) {
          // The -u option turns off output buffering; "listening" is printed once the socket is
          // bound, which makes it the sign of readiness.
          return std::vector<std::string>{"python3", "-u", m_dir.file("server.py"), std::to_string(port), m_dir.path()};
        },
        [&](int) { return m_program.output().find("listening") != std::string::npos; }, testsupport::PORT_TCP);
    return m_port;
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(m_port) + path; }
  // Numbers start at 1 and run across all paths, in order of arrival.
  std::string request(int n) const { return testsupport::readFile(m_dir.file("req." + std::to_string(n))); }
  // Counts up to the first missing number. Concurrent requests may be written out of order, so
  // request 2 is not counted until request 1 is there.
  int requestCount() const {
    int n = 0;
    while (!request(n + 1).empty()) ++n;
    return n;
  }
  std::string describe() const { return m_program.describe(); }

 private:
  testsupport::TempDir m_dir{"rcse-ftscript"};
  testsupport::ExternalProgram m_program;
  int m_port = 0;
};

}  // namespace fthttptest
