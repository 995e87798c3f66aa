#pragma once
// A python3 HTTP peer that checks digest answers on its own (hashlib): the
// nonce it gave, the request target as digest-uri, the opaque echoed, the
// qop offered, the response over the body for auth-int, a nonce count one
// above the last one taken for that nonce and a client nonce never seen
// before. A nonce goes stale after a given number of requests taken. It
// prints one line per request: "REQ <method> <target> <verdict> qop=.. nc=..".
// An accepted GET gets a small resource-lists document, an accepted POST the
// answer given at start (with its content type), anything else accepted an
// empty 200. User "alice", password "secret", realm "example.com" unless
// another is given (written in the challenge as a quoted-string, its quote
// and backslash characters escaped).
#include <sstream>
#include <string>
#include <vector>

#include "ExternalProgram.h"
#include "TempDir.h"

namespace testsupport {

inline const char* digestPeerScript() {
  return R"PY(
import socket, sys, threading, hashlib, os, re
port = int(sys.argv[1]); qops = sys.argv[2]; stale_after = int(sys.argv[3])
post_answer = open(sys.argv[4], 'rb').read() if len(sys.argv) > 4 else b''
post_type = sys.argv[5].encode() if len(sys.argv) > 5 else b'application/xml'
realm = sys.argv[6] if len(sys.argv) > 6 else 'example.com'
user = 'alice'; password = 'secret'; opaque = '5ccc069c403ebaf9f0171e9517f40e41'
def quoted(v): return '"%s"' % v.replace('\\', '\\\\').replace('"', '\\"')
lock = threading.Lock()
state = {'nonce': None, 'last_nc': {}, 'uses': 0, 'cnonces': set()}
def md5(s): return hashlib.md5(s).hexdigest()
def parse(v):
    out = {}
    for m in re.finditer(r'([A-Za-z-]+)\s*=\s*(?:"((?:[^"\\]|\\.)*)"|([^\s,]+))', v):
        out[m.group(1).lower()] = re.sub(r'\\(.)', r'\1', m.group(2)) if m.group(2) is not None else m.group(3)
    return out
def new_nonce():
    state['nonce'] = os.urandom(12).hex(); state['last_nc'][state['nonce']] = 0; state['uses'] = 0
def verdict(method, target, auth, body):
    if not auth or not auth.lower().startswith('digest '): return 'none'
    p = parse(auth[7:])
    nonce = p.get('nonce', '')
    if nonce != state['nonce']: return 'stale' if nonce in state['last_nc'] else 'unknown-nonce'
    if stale_after and state['uses'] >= stale_after: return 'stale'
    if p.get('username') != user or p.get('realm') != realm: return 'user-or-realm'
    if p.get('uri') != target: return 'uri'
    if p.get('opaque') != opaque: return 'opaque'
    qop = p.get('qop', ''); cnonce = p.get('cnonce', ''); nc = p.get('nc', '')
    if qop not in qops.split(','): return 'qop'
    if not re.fullmatch(r'[0-9a-f]{8}', nc) or not cnonce: return 'nc-or-cnonce-missing'
    ha1 = md5(('%s:%s:%s' % (user, realm, password)).encode())
    a2 = ('%s:%s' % (method, target)).encode()
    if qop == 'auth-int': a2 += b':' + md5(body).encode()
    expected = md5(('%s:%s:%s:%s:%s:%s' % (ha1, nonce, nc, cnonce, qop, md5(a2))).encode())
    if p.get('response') != expected: return 'response'
    if int(nc, 16) != state['last_nc'][nonce] + 1: return 'nc %d after %d' % (int(nc, 16), state['last_nc'][nonce])
    if cnonce in state['cnonces']: return 'cnonce-reused'
    state['last_nc'][nonce] = int(nc, 16); state['cnonces'].add(cnonce); state['uses'] += 1
    return 'ok'
def serve(conn):
    try:
        buf = b''
        while True:
            while b'\r\n\r\n' not in buf:
                d = conn.recv(65536)
                if not d: return
                buf += d
            head, rest = buf.split(b'\r\n\r\n', 1)
            lines = head.decode('latin-1').split('\r\n')
            method, target, _ = lines[0].split(' ', 2)
            headers = {}
            for line in lines[1:]:
                k, _, v = line.partition(':'); headers[k.strip().lower()] = v.strip()
            length = int(headers.get('content-length', '0'))
            while len(rest) < length:
                d = conn.recv(65536)
                if not d: return
                rest += d
            body, buf = rest[:length], rest[length:]
            with lock:
                if state['nonce'] is None: new_nonce()
                v = verdict(method, target, headers.get('authorization'), body)
                p = parse(headers.get('authorization', '')[7:])
                print('REQ %s %s %s qop=%s nc=%s' % (method, target, v, p.get('qop', '-'), p.get('nc', '-')), flush=True)
                if v == 'ok':
                    doc = b'<?xml version="1.0" encoding="UTF-8"?>\n<resource-lists xmlns="urn:ietf:params:xml:ns:resource-lists"/>\n'
                    if method == 'GET':
                        out = b'HTTP/1.1 200 OK\r\nContent-Type: application/resource-lists+xml\r\nContent-Length: %d\r\n\r\n' % len(doc) + doc
                    elif method == 'POST' and post_answer:
                        out = b'HTTP/1.1 200 OK\r\nContent-Type: %s\r\nContent-Length: %d\r\n\r\n' % (post_type, len(post_answer)) + post_answer
                    else:
                        out = b'HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n'
                else:
                    stale = v == 'stale'
                    if stale or state['nonce'] is None: new_nonce()
                    out = ('HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=%s, nonce="%s", opaque="%s", '
                           'qop="%s", algorithm=MD5%s\r\nContent-Length: 0\r\n\r\n' %
                           (quoted(realm), state['nonce'], opaque, qops, ', stale=true' if stale else '')).encode()
            conn.sendall(out)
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

class DigestPeer {
 public:
  // qops: the qop list offered ("auth,auth-int"); staleAfter: requests taken
  // on one nonce before it goes stale (0: never).
  bool start(const char* qops, int staleAfter, const std::string& postAnswer = std::string(),
             const char* postType = "application/xml", const char* realm = "example.com") {
    m_dir.write("peer.py", digestPeerScript());
    m_dir.write("post-answer", postAnswer);
    m_port = m_program.startWithPort(
        [&](int port) {
          return std::vector<std::string>{"python3", "-u", m_dir.file("peer.py"), std::to_string(port), qops,
                                          std::to_string(staleAfter), m_dir.file("post-answer"), postType, realm};
        },
        [&](int) { return m_program.output().find("listening") != std::string::npos; }, PORT_TCP);
    return m_port > 0;
  }
  int port() const { return m_port; }
  std::vector<std::string> lines() {
    std::vector<std::string> out;
    std::istringstream in(m_program.output());
    std::string line;
    while (std::getline(in, line))
      if (line.rfind("REQ ", 0) == 0) out.push_back(line.substr(4));
    return out;
  }
  std::string describe() { return m_program.describe(); }

 private:
  TempDir m_dir{"rcse-digest-peer"};
  ExternalProgram m_program;
  int m_port = 0;
};

}  // namespace testsupport
