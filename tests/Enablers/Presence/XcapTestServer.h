#pragma once
// A scripted XCAP server for the XDM tests: a small python3 program on a
// loopback port that keeps documents in memory and serves GET, PUT and
// DELETE of whole documents and of the element nodes our client selects
// (steps of the form name[@attr="value"] or with single quotes, matched by
// local name). It writes down every request (method, decoded target, content
// type, body) and answers, before the document store is asked, the scripted
// answers queued for a method and a target substring, each once: a status
// with a body, or a closed connection (status 0).
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/ExternalProgram.h"
#include "support/Loopback.h"
#include "support/TempDir.h"
#include "support/WaitUntil.h"

namespace xdmtest {

inline const char* xcapServerScript() {
  return R"PY(
import sys, os, json, threading, urllib.parse, re
import xml.etree.ElementTree as ET
from http.server import ThreadingHTTPServer, BaseHTTPRequestHandler
port = int(sys.argv[1]); folder = sys.argv[2]
docs = {}
lock = threading.Lock()
STEP = re.compile(r'^([^\[]+)(?:\[@([^=]+)=(?:"([^"]*)"|\'([^\']*)\')\])?$')
def local(tag):
    return tag.split('}', 1)[1] if tag.startswith('{') else tag.split(':')[-1]
def split_steps(sel):
    steps, cur, depth, quote = [], '', 0, None
    for ch in sel:
        if quote:
            cur += ch
            if ch == quote: quote = None
            continue
        if ch in '"\'': quote = ch
        elif ch == '[': depth += 1
        elif ch == ']': depth -= 1
        if ch == '/' and depth == 0:
            steps.append(cur); cur = ''
        else:
            cur += ch
    steps.append(cur)
    return [s for s in steps if s]
def find_child(parent, step):
    m = STEP.match(step)
    if not m: return None
    name, attr, v1, v2 = m.groups()
    value = v1 if v1 is not None else v2
    for child in parent:
        if local(child.tag) != name: continue
        if attr is None or child.get(attr) == value: return child
    return None
consumed = set()
def take_override(method, target):
    path = os.path.join(folder, 'overrides.json')
    with lock:
        if not os.path.exists(path): return None
        with open(path) as fh: items = json.load(fh)
        for item in items:
            if item['id'] in consumed: continue
            if item['method'] == method and item['match'] in target:
                consumed.add(item['id'])
                return item
    return None
class Handler(BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'
    def log_message(self, *args): pass
    def answer(self, status, body=b'', ctype='application/xml'):
        self.send_response(status)
        self.send_header('Content-Type', ctype)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def handle_any(self, method):
        length = int(self.headers.get('Content-Length') or 0)
        body = self.rfile.read(length) if length else b''
        target = urllib.parse.unquote(self.path)
        with lock:
            with open(os.path.join(folder, 'requests.log'), 'a') as fh:
                fh.write(json.dumps({'method': method, 'raw': self.path, 'target': target,
                                     'type': self.headers.get('Content-Type') or '',
                                     'identity': self.headers.get('X-3GPP-Intended-Identity') or '',
                                     'body': body.decode('utf-8', 'replace')}) + '\n')
        item = take_override(method, target)
        if item is not None:
            if item['status'] == 0:
                self.close_connection = True
                self.connection.shutdown(2)
                return
            return self.answer(item['status'], item.get('body', '').encode())
        doc_path, _, sel = target.partition('/~~/')
        with lock:
            if not sel:
                if method == 'GET':
                    return self.answer(200, docs[doc_path]) if doc_path in docs else self.answer(404)
                if method == 'PUT':
                    created = doc_path not in docs
                    docs[doc_path] = body
                    return self.answer(201 if created else 200)
                if method == 'DELETE':
                    return self.answer(200) if docs.pop(doc_path, None) is not None else self.answer(404)
            if doc_path not in docs: return self.answer(404)
            root = ET.fromstring(docs[doc_path])
            steps = split_steps(sel)
            if not steps or local(root.tag) != steps[0]: return self.answer(404)
            parent, node = None, root
            for step in steps[1:]:
                parent, node = node, (find_child(node, step) if node is not None else None)
            if method == 'GET':
                return self.answer(200, ET.tostring(node)) if node is not None else self.answer(404)
            if method == 'DELETE':
                if node is None: return self.answer(404)
                parent.remove(node)
            elif method == 'PUT':
                if parent is None: return self.answer(409)
                element = ET.fromstring(body)
                if node is not None:
                    parent[list(parent).index(node)] = element
                else:
                    parent.append(element)
            docs[doc_path] = ET.tostring(root)
            return self.answer(200)
    def do_GET(self): self.handle_any('GET')
    def do_PUT(self): self.handle_any('PUT')
    def do_DELETE(self): self.handle_any('DELETE')
ET.register_namespace('', 'urn:ietf:params:xml:ns:resource-lists')
server = ThreadingHTTPServer(('127.0.0.1', port), Handler)
print('listening', flush=True)
server.serve_forever()
)PY";
}

// One request as the server saw it.
struct XcapRequest {
  std::string method;
  std::string raw;     // the request target as sent
  std::string target;  // percent-decoded
  std::string type;
  std::string body;
  std::string identity;  // the X-3GPP-Intended-Identity header, empty when absent
};

class XcapTestServer {
 public:
  XcapTestServer() { m_dir.write("server.py", xcapServerScript()); }
  int start() {
    m_port = m_program.startWithPort(
        [&](int port) {
          return std::vector<std::string>{"python3", "-u", m_dir.file("server.py"), std::to_string(port), m_dir.path()};
        },
        [&](int) { return m_program.output().find("listening") != std::string::npos; }, testsupport::PORT_TCP);
    return m_port;
  }
  int port() const { return m_port; }
  std::string root() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/xcap-root"; }
  // Queues one scripted answer for the next request of the method whose
  // decoded target holds `match`; status 0 closes the connection unanswered.
  void script(const std::string& method, const std::string& match, int status, const std::string& body = "") {
    m_overrides.push_back("{\"id\": " + std::to_string(m_overrides.size()) + ", \"method\": " + quote(method) + ", \"match\": " + quote(match) +
                          ", \"status\": " + std::to_string(status) + ", \"body\": " + quote(body) + "}");
    std::string all = "[";
    for (size_t i = 0; i < m_overrides.size(); ++i) all += (i ? ", " : "") + m_overrides[i];
    m_dir.write("overrides.tmp", all + "]");
    std::rename(m_dir.file("overrides.tmp").c_str(), m_dir.file("overrides.json").c_str());
  }
  // Every request so far, in order.
  std::vector<XcapRequest> requests() const;
  std::string describe() const { return m_program.describe(); }

 private:
  static std::string quote(const std::string& text) {
    std::string out = "\"";
    for (char c : text) {
      if (c == '"' || c == '\\') out += '\\';
      if (c == '\n') {
        out += "\\n";
        continue;
      }
      out += c;
    }
    return out + "\"";
  }

  testsupport::TempDir m_dir{"rcse-xcap"};
  testsupport::ExternalProgram m_program;
  int m_port = 0;
  std::vector<std::string> m_overrides;  // all of them, each with its id (the server skips used ones)
};

// A minimal reader of the log lines the server writes (one JSON object with
// string values per line).
inline std::vector<XcapRequest> XcapTestServer::requests() const {
  std::vector<XcapRequest> out;
  std::ifstream in(m_dir.file("requests.log"));
  std::string line;
  auto field = [](const std::string& l, const std::string& name) {
    const std::string key = "\"" + name + "\": \"";
    size_t at = l.find(key);
    if (at == std::string::npos) return std::string();
    at += key.size();
    std::string value;
    for (; at < l.size() && l[at] != '"'; ++at) {
      if (l[at] == '\\' && at + 1 < l.size()) {
        ++at;
        if (l[at] == 'n') value += '\n';
        else if (l[at] == 'u' && at + 4 < l.size()) {
          value += char(std::stoi(l.substr(at + 1, 4), nullptr, 16));
          at += 4;
        } else value += l[at];
      } else {
        value += l[at];
      }
    }
    return value;
  };
  while (std::getline(in, line)) {
    XcapRequest r;
    r.method = field(line, "method");
    r.raw = field(line, "raw");
    r.target = field(line, "target");
    r.type = field(line, "type");
    r.body = field(line, "body");
    r.identity = field(line, "identity");
    out.push_back(r);
  }
  return out;
}

// A peer that holds the answer to one request until the test gives it: it
// listens on a loopback port, takes the next request's head (for example
// while the test lets the request's owner go), then writes the answer the
// test scripts.
class HeldXcapPeer {
 public:
  HeldXcapPeer() : m_listener(testsupport::loopbackListen(m_port)) {}
  ~HeldXcapPeer() {
    if (m_peer >= 0) ::close(m_peer);
    ::close(m_listener);
  }
  HeldXcapPeer(const HeldXcapPeer&) = delete;
  HeldXcapPeer& operator=(const HeldXcapPeer&) = delete;
  std::string root() const { return "http://127.0.0.1:" + std::to_string(m_port) + "/xcap-root"; }
  // The head of the next request (empty when none came in the time).
  std::string takeRequest(int ms = 15000) {
    if (m_peer >= 0) ::close(m_peer);
    m_peer = -1;
    pollfd incoming{m_listener, POLLIN, 0};
    if (::poll(&incoming, 1, ms) != 1) return std::string();
    m_peer = ::accept(m_listener, nullptr, nullptr);
    std::string head;
    while (m_peer >= 0 && head.find("\r\n\r\n") == std::string::npos) {
      pollfd readable{m_peer, POLLIN, 0};
      if (::poll(&readable, 1, ms) != 1) return std::string();
      char bytes[4096];
      const ssize_t n = ::read(m_peer, bytes, sizeof bytes);
      if (n <= 0) return std::string();
      head.append(bytes, size_t(n));
    }
    return head;
  }
  bool answer(const std::string& text) {
    return m_peer >= 0 && ::send(m_peer, text.data(), text.size(), MSG_NOSIGNAL) == ssize_t(text.size());
  }

 private:
  uint16_t m_port = 0;
  int m_listener;
  int m_peer = -1;
};

}  // namespace xdmtest
