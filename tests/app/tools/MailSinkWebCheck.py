# SPDX-License-Identifier: MIT
# krmailsink's web page and API from the outside: the JSON API with Python's urllib and http.client,
# the page in headless Chromium driven over the DevTools protocol. Mail is sent with krsend.
#
# usage: MailSinkWebCheck.py WEB-PORT SMTP-PORT KRSEND DKIM-KEY WORK-DIR [api|browser|screenshot OUT.png]
# Exit 0 when every check held, 1 with the failures listed, 77 when Chromium is not installed.
import http.client
import http.server
import json
import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time
import urllib.request

import websocket

WEB, SMTP, KRSEND, KEY, WORK = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4], sys.argv[5]
MODE = sys.argv[6] if len(sys.argv) > 6 else 'api'
BASE = 'http://127.0.0.1:%d' % WEB
FAILURES = []


def check(cond, what):
    if not cond:
        FAILURES.append(what)
        print('FAILED:', what, flush=True)
    return cond


def request(method, path, body=None, headers=None):
    c = http.client.HTTPConnection('127.0.0.1', WEB, timeout=30)
    c.request(method, path, body=body, headers=headers or {})
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, {k.lower(): v for k, v in r.getheaders()}, data


def api(path, method='GET'):
    status, _, data = request(method, path)
    return status, json.loads(data) if data else None


def send(subject, text='Hello from krsend.\n', html=None, attach=None, to='bob@example.org'):
    args = [KRSEND, '--server', '127.0.0.1', '--port', str(SMTP), '--tls', 'explicit', '--unverified', 'accept',
            '--user', 'demo', '--from', 'Ann Sender <ann@example.com>', '--to', to, '--subject', subject,
            '--dkim-key', KEY, '--dkim-selector', 's1', '--dkim-domain', 'example.com', '--timeout', '10']
    if html:
        path = os.path.join(WORK, 'body.html')
        open(path, 'w').write(html)
        args += ['--html', path]
    if attach:
        args += ['--attach', attach]
    env = dict(os.environ, KRSEND_PASSWORD='demo')
    r = subprocess.run(args, input=text.encode(), capture_output=True, env=env, timeout=30)
    check(r.returncode == 0, 'krsend sent %r: %s' % (subject, r.stderr.decode(errors='replace')))


# A server for the "remote" image and anything a script might fetch: what it is asked for is logged.
REMOTE_HITS = []


class Remote(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        REMOTE_HITS.append(self.path)
        self.send_response(200)
        self.send_header('Content-Type', 'image/gif')
        self.end_headers()
        self.wfile.write(b'GIF89a\x01\x00\x01\x00\x00\x00\x00;')

    def log_message(self, *args):
        pass


def start_remote():
    server = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Remote)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    return server


ATTACHMENT = os.path.join(WORK, 'report.bin')


def make_attachment():
    with open(ATTACHMENT, 'wb') as f:
        f.write(bytes((i * 7) % 256 for i in range(5000)))


def run_api():
    make_attachment()
    # Security headers and the Host check.
    status, headers, body = request('GET', '/')
    check(status == 200 and b'<title>krmailsink</title>' in body, 'the page is served')
    csp = headers.get('content-security-policy', '')
    check("script-src 'self'" in csp and "frame-ancestors 'none'" in csp, 'the page sets its CSP: ' + csp)
    check(headers.get('x-content-type-options') == 'nosniff', 'the page sets X-Content-Type-Options')
    for host in ('evil.example:%d' % WEB, 'evil.example', '127.0.0.1:1', ''):
        status, _, _ = request('GET', '/api/messages', headers={'Host': host})
        check(status == 421, 'a request with Host %r is refused (%d)' % (host, status))
    status, _, _ = request('GET', '/api/messages', headers={'Host': 'localhost:%d' % WEB})
    check(status == 200, 'localhost with the port is served')

    status, _ = api('/api/messages/next?timeout=1')
    check(status == 408, 'waiting with nothing arriving ends at the time-out (%d)' % status)
    waited = {}

    def wait():
        waited['r'] = api('/api/messages/next?timeout=20')

    t = threading.Thread(target=wait)
    t.start()
    time.sleep(0.3)
    subject = 'API <b>one</b> \u00fcber \x1b[31m'
    send(subject, text='first text\n', attach=ATTACHMENT)
    t.join()
    status, m = waited.get('r', (0, None))
    check(status == 200 and m and m['subject'] == subject, 'the wait returns the next message: %r' % (m,))
    send('API two', to='carol@example.org')
    status, lst = api('/api/messages')
    check(status == 200 and [x['subject'] for x in lst] == ['API two', subject], 'newest first: %r' % lst)
    first = lst[1]
    for key in ('id', 'from', 'to', 'subject', 'date', 'size', 'dkim'):
        check(key in first, 'the list names ' + key)
    check(first['dkim'] == 'pass', 'the DKIM result is pass: %r' % first['dkim'])
    check(first['from'] == '"Ann Sender" <ann@example.com>', 'from: %r' % first['from'])
    status, one = api('/api/messages/%d' % first['id'])
    env = one['envelope']
    check(env['tls'] and env['tlsVersion'].startswith('TLSv1.'), 'the session was TLS: %r' % env)
    check(env['user'] == 'demo' and env['mailFrom'] == 'ann@example.com', 'login and sender: %r' % env)
    check(env['recipients'] == ['bob@example.org'], 'recipients: %r' % env)
    check(one['text'].replace('\r\n', '\n') == 'first text\n', 'the text body: %r' % one['text'])
    check(one['dkimResults'][0]['domain'] == 'example.com', 'the DKIM domain')
    parts = [p for p in one['parts'] if p['attachment']]
    check(len(parts) == 1 and parts[0]['name'] == 'report.bin', 'the attachment is listed: %r' % parts)
    if parts:
        status, headers, data = request('GET', '/api/messages/%d/parts/%d' % (first['id'], parts[0]['index']))
        check(data == open(ATTACHMENT, 'rb').read(), 'the attachment downloads as it was sent')
        check(headers.get('content-type') == 'application/octet-stream', 'an attachment is never shown as its type')
        check(headers.get('content-disposition', '').startswith('attachment; filename="report.bin"'),
              'an attachment is a download: %r' % headers.get('content-disposition'))
    status, headers, raw = request('GET', '/api/messages/%d/raw' % first['id'])
    check(raw.startswith(b'Authentication-Results: localhost;\r\n\tdkim=pass header.d=example.com header.s=s1\r\n'),
          'the raw source begins with the Authentication-Results field: %r' % raw[:120])
    check(headers.get('content-type', '').startswith('text/plain'), 'the raw source is plain text')
    # Search by sender, recipient and subject.
    for q, want in (('carol', ['API two']), ('to:bob', [subject]), ('from:ann', ['API two', subject]),
                    ('subject:two', ['API two']), ('nobody-here', [])):
        status, found = api('/api/messages?q=' + urllib.request.quote(q))
        check([x['subject'] for x in found] == want, 'search %r: %r' % (q, [x['subject'] for x in found]))
    # Changes from another site are refused; deleting one, then all.
    status, _, _ = request('DELETE', '/api/messages', headers={'Origin': 'http://evil.example'})
    check(status == 403, 'a delete from another origin is refused (%d)' % status)
    status, _ = api('/api/messages/%d' % first['id'], 'DELETE')
    check(status == 200, 'delete one')
    status, _ = api('/api/messages/%d' % first['id'])
    check(status == 404, 'the deleted message is gone')
    status, _ = api('/api/messages', 'DELETE')
    status, lst = api('/api/messages')
    check(lst == [], 'delete all leaves none: %r' % lst)
    status, _ = api('/api/messages/99999/raw')
    check(status == 404, 'an unknown message is 404')


class Chromium:
    def __init__(self):
        self.profile = tempfile.mkdtemp(prefix='krmailsink-chromium-')
        args = [shutil.which('chromium'), '--headless', '--disable-gpu', '--no-first-run',
                '--disable-background-networking', '--disable-component-update', '--disable-sync',
                '--user-data-dir=' + self.profile, '--remote-debugging-port=0', '--window-size=1400,900']
        if os.geteuid() == 0:
            args.append('--no-sandbox')
        # A group of its own: Debian's chromium is a wrapper script, and the browser under it must go too.
        self.proc = subprocess.Popen(args + ['about:blank'], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                     start_new_session=True)
        port_file = os.path.join(self.profile, 'DevToolsActivePort')
        for _ in range(300):
            if os.path.exists(port_file) and open(port_file).read().count('\n') >= 1:
                break
            time.sleep(0.1)
        port, path = open(port_file).read().split('\n')[:2]
        self.ws = websocket.create_connection('ws://127.0.0.1:%s%s' % (port, path), timeout=30,
                                              suppress_origin=True)
        self.next_id = 0
        self.side_id = 1000000
        self.events = []
        self.sessions = []
        target = self.call('Target.createTarget', url='about:blank')['targetId']
        self.session = self.call('Target.attachToTarget', targetId=target, flatten=True)['sessionId']
        self.enable(self.session)
        # Frames in processes of their own get sessions of their own; their events count too.
        self.call('Target.setAutoAttach', session=self.session, autoAttach=True, waitForDebuggerOnStart=False,
                  flatten=True)

    def enable(self, session):
        for domain in ('Network.enable', 'Runtime.enable', 'Log.enable', 'Page.enable'):
            self.call(domain, session=session)

    def call(self, method, session=None, **params):
        self.next_id += 1
        msg = {'id': self.next_id, 'method': method, 'params': params}
        if session:
            msg['sessionId'] = session
        self.ws.send(json.dumps(msg))
        while True:
            reply = json.loads(self.ws.recv())
            if reply.get('id') == self.next_id:
                if 'error' in reply:
                    raise RuntimeError('%s: %s' % (method, reply['error']))
                return reply.get('result', {})
            self.event(reply)

    def event(self, e):
        self.events.append(e)
        if e.get('method') == 'Target.attachedToTarget':
            s = e['params']['sessionId']
            self.sessions.append(s)
            # Ids of their own: the replies are not waited for.
            for domain in ('Network.enable', 'Runtime.enable', 'Log.enable'):
                self.side_id += 1
                self.ws.send(json.dumps({'id': self.side_id, 'method': domain, 'params': {}, 'sessionId': s}))

    def pump(self, seconds):
        end = time.time() + seconds
        self.ws.settimeout(0.1)
        while time.time() < end:
            try:
                self.event(json.loads(self.ws.recv()))
            except websocket.WebSocketTimeoutException:
                pass
        self.ws.settimeout(30)

    def js(self, expression):
        r = self.call('Runtime.evaluate', session=self.session, expression=expression, returnByValue=True,
                      awaitPromise=True)
        if 'exceptionDetails' in r:
            raise RuntimeError('%s: %s' % (expression, r['exceptionDetails']))
        return r['result'].get('value')

    def wait(self, expression, seconds=10):
        end = time.time() + seconds
        while time.time() < end:
            try:
                if self.js(expression):
                    return True
            except RuntimeError:
                pass  # the page is not there yet
            self.pump(0.1)
        return False

    def console(self):
        texts = []
        for e in self.events:
            if e.get('method') == 'Runtime.consoleAPICalled':
                texts += [str(a.get('value', a.get('description', ''))) for a in e['params']['args']]
            elif e.get('method') == 'Log.entryAdded':
                texts.append(e['params']['entry'].get('text', ''))
        return texts

    def requests(self):
        return [e['params']['request']['url'] for e in self.events if e.get('method') == 'Network.requestWillBeSent']

    def responses(self):
        return [e['params']['response']['url'] for e in self.events if e.get('method') == 'Network.responseReceived']

    def close(self):
        try:
            self.call('Browser.close')
        except Exception:
            pass
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            os.killpg(self.proc.pid, 9)
            self.proc.wait()
        shutil.rmtree(self.profile, ignore_errors=True)

    def screenshot(self, out):
        import base64
        data = self.call('Page.captureScreenshot', session=self.session, format='png')['data']
        open(out, 'wb').write(base64.b64decode(data))


def run_browser():
    if not shutil.which('chromium'):
        print('chromium is not installed (scripts/deps/sink.txt)')
        sys.exit(77)
    make_attachment()
    remote = start_remote()
    remote_url = 'http://127.0.0.1:%d' % remote.server_address[1]
    b = Chromium()
    try:
        b.call('Page.navigate', session=b.session, url=BASE + '/')
        # A first start of the browser may take a while on a busy machine.
        check(b.wait("document.readyState === 'complete' && document.getElementById('live').textContent === 'live'",
                     60), 'the page loads and its live updates connect')
        check(b.js("document.querySelectorAll('#list tbody tr').length") == 0, 'the list starts empty')
        b.js('window.krMarker = 42')
        html = ('<p id="hi">Hello in HTML</p>'
                '<script>console.log("SCRIPT-RAN"); fetch("%s/script-fetch"); document.title = "owned";</script>'
                '<img src="%s/remote.gif" alt="remote">'
                '<img src="x" onerror="console.log(\'ONERROR-RAN\'); new Image().src=\'%s/onerror\'">'
                ) % (remote_url, remote_url, remote_url)
        subject = 'Quarterly <i>report</i> & "figures"'
        send(subject, text='The figures are attached.\n', html=html, attach=ATTACHMENT)
        check(b.wait("document.querySelectorAll('#list tbody tr').length === 1", 30), 'the message appears in the list')
        check(b.js('window.krMarker') == 42, 'it appeared without a reload')
        b.js("document.querySelector('#list tbody tr').click()")
        check(b.wait("document.getElementById('subject').textContent === %s" % json.dumps(subject)),
              'the subject shows as text')
        check(b.js("document.querySelector('#subject i') === null && document.querySelector('#list i') === null"),
              'markup in the subject stays text')
        check(b.js("document.getElementById('text').textContent").startswith('The figures are attached.'),
              'the text body shows')
        check(b.js("document.getElementById('attachments').textContent").startswith('report.bin'),
              'the attachment is listed')
        href = b.js("document.querySelector('#attachments a').href")
        check(urllib.request.urlopen(href).read() == open(ATTACHMENT, 'rb').read(), 'its link downloads it')
        check(b.js("document.getElementById('dkim-badge').textContent") == 'pass', 'the DKIM result shows pass')
        b.js("document.querySelector('[data-tab=session]').click()")
        envelope = b.js("document.getElementById('envelope').textContent")
        check('TLSv1.' in envelope and 'demo' in envelope, 'the session shows TLS and the login: %r' % envelope)
        b.js("document.querySelector('[data-tab=html]').click()")
        b.pump(2.5)
        check(REMOTE_HITS == [], 'the HTML body fetched nothing: %r' % REMOTE_HITS)
        console = b.console()
        check(not any('SCRIPT-RAN' in t or 'ONERROR-RAN' in t for t in console), 'no script ran: %r' % console)
        check(b.js('document.title') == 'krmailsink', 'the page title is its own')
        check(not any(u.startswith(remote_url) for u in b.responses()),
              'the network log has no response from the remote host: %r' % b.responses())
        frame_requests = [u for u in b.requests() if '/html' in u]
        check(frame_requests != [], 'the frame loaded the body: %r' % b.requests())
        blocked = [t for t in console if 'Blocked script execution' in t or 'Content Security Policy' in t]
        check(blocked != [], 'the browser says why: %r' % console)
        # Remote images come on a click, and still no script runs.
        b.js("document.getElementById('show-remote').click()")
        b.pump(2.5)
        check(REMOTE_HITS == ['/remote.gif'], 'remote images load only after the click: %r' % REMOTE_HITS)
        check(not any('SCRIPT-RAN' in t or 'ONERROR-RAN' in t for t in b.console()), 'still no script ran')
        # Search, then delete.
        send('Another letter', to='carol@example.org')
        check(b.wait("document.querySelectorAll('#list tbody tr').length === 2"), 'the second message appears')
        for q, n in (('carol', 1), ('quarterly', 1), ('from:ann', 2), ('zebra', 0)):
            b.js("(() => { const s = document.getElementById('search'); s.value = %s; "
                 "s.dispatchEvent(new Event('input')); })()" % json.dumps(q))
            check(b.wait("document.querySelectorAll('#list tbody tr').length === %d" % n, 5),
                  'search %r finds %d' % (q, n))
        b.js("(() => { const s = document.getElementById('search'); s.value = ''; "
             "s.dispatchEvent(new Event('input')); })()")
        check(b.wait("document.querySelectorAll('#list tbody tr').length === 2"), 'an empty search lists all')
        b.js("document.querySelector('#list tbody tr:last-child').click()")
        check(b.wait("document.getElementById('subject').textContent === %s" % json.dumps(subject)),
              'the first message opens again')
        b.js("document.getElementById('delete').click()")
        check(b.wait("document.querySelectorAll('#list tbody tr').length === 1 && "
                     "document.getElementById('detail').hidden"), 'delete removes the message')
        status, lst = api('/api/messages')
        check([m['subject'] for m in lst] == ['Another letter'], 'the API agrees: %r' % lst)
        b.js("document.getElementById('delete-all').click(); document.getElementById('delete-all').click()")
        check(b.wait("document.querySelectorAll('#list tbody tr').length === 0"), 'delete all empties the list')
    finally:
        b.close()
        remote.shutdown()


def run_screenshot(out):
    """The picture for the README: a message with an attachment, opened."""
    make_attachment()
    send('Your order #1042 has shipped', text='Hello Ann,\n\nyour order is on its way. The invoice is attached.\n',
         html='<p>Hello Ann,</p><p>your order is on its way.</p>', attach=ATTACHMENT)
    send('Weekly report', to='team@example.org')
    status, lst = api('/api/messages')
    b = Chromium()
    try:
        b.call('Emulation.setDeviceMetricsOverride', session=b.session, width=1500, height=640, deviceScaleFactor=1,
               mobile=False)
        b.call('Page.navigate', session=b.session, url='%s/#%d' % (BASE, lst[-1]['id']))
        b.wait("document.getElementById('live').textContent === 'live' && "
               "document.getElementById('subject').textContent !== ''")
        b.pump(1)
        b.screenshot(out)
    finally:
        b.close()
    check(os.path.exists(out), 'the screenshot was made')


if MODE == 'api':
    run_api()
elif MODE == 'browser':
    run_browser()
else:
    run_screenshot(sys.argv[7])
print('%d failures' % len(FAILURES))
sys.exit(1 if FAILURES else 0)
