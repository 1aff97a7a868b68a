#!/usr/bin/python3
"""Kestro's web page in a real browser: headless Chromium, driven by Selenium, against the real
kestro binary serving its page and API on loopback with the simulated connection manager.

Usage: test_browser.py KESTRO_BINARY [unittest arguments]
       test_browser.py KESTRO_BINARY --screenshots DIR   (the README's pictures of the page)

The browser reaches the gateway as http://gateway.test:PORT/ (a resolver rule maps the name to
127.0.0.1) and a hostile page as http://evil.test:PORT/ (127.0.0.2); every other name fails to
resolve. KESTRO_SCREENSHOT_DIR names where the phone-width picture of the test goes.
Exit status 77 when Chromium, its driver or Selenium is missing (outside CI).
"""

import base64
import datetime
import http.client
import http.server
import json
import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error
import urllib.parse
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from kestro_web import wait_until  # noqa: E402

try:
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service
    from selenium.webdriver.common.by import By
except ImportError:
    webdriver = None

GATEWAY_IP = '127.0.0.1'
EVIL_IP = '127.0.0.2'
WAIT_S = 15  # for something that should come
PAGE_DIR = os.path.join(os.path.dirname(os.path.abspath(__file__)), '..', '..', 'src', 'web', 'page')
with open(os.path.join(PAGE_DIR, 'texts.json'), encoding='utf-8') as texts_file:
    TEXTS = json.load(texts_file)

# Office carries 400 bytes per second once connected: a session with bytes, yet under the
# line-activity threshold (256 bytes per half second), so a hang-up is not refused as busy.
# Broken's connection goes away before it is connected: the dial fails at once.
PHONEBOOK = 'Office\t\t400\nHome\nBroken\t2@0,3@300,gone@600\n'
# The pictures: Home ends by itself after a few seconds (a recorded session), Office carries
# a visible rate.
SCREENSHOT_PHONEBOOK = 'Office\t\t250000\nHome\t0@0,2@300,8192@800,gone@3500\t400000\n'


def text(lang, key, **values):
    result = TEXTS[lang][key]
    for name, value in values.items():
        result = result.replace('{%s}' % name, str(value))
    return result


def free_port(address):
    """A port free for TCP and UDP on `address`."""
    for _ in range(50):
        with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as tcp:
            tcp.bind((address, 0))
            port = tcp.getsockname()[1]
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as udp:
            try:
                udp.bind((address, port))
            except OSError:
                continue
        return port
    raise RuntimeError('no free port')


class Gateway:
    """`kestro /server` with its web front on loopback, in a home of its own."""

    def __init__(self, binary, phonebook=PHONEBOOK, extra_env=None):
        self.binary = binary
        self.home = tempfile.mkdtemp(prefix='kestro-web-')
        os.chmod(self.home, 0o700)
        for sub in ('run', 'config'):
            os.mkdir(os.path.join(self.home, sub), 0o700)
        phonebook_path = os.path.join(self.home, 'phonebook.txt')
        with open(phonebook_path, 'w', encoding='utf-8') as file:
            file.write(phonebook)
        self.web_port = free_port(GATEWAY_IP)
        self.env = {
            'PATH': '/usr/bin:/bin',
            'HOME': self.home,
            'XDG_RUNTIME_DIR': os.path.join(self.home, 'run'),
            'XDG_CONFIG_HOME': os.path.join(self.home, 'config'),
            'QT_QPA_PLATFORM': 'offscreen',
            'LANG': 'en_US.UTF-8',
            'LC_ALL': 'en_US.UTF-8',
            'KESTRO_RAS': 'sim',
            'KESTRO_PHONEBOOK': phonebook_path,
            'KESTRO_PORT': str(free_port(GATEWAY_IP)),
            'KESTRO_BIND': GATEWAY_IP,
            'KESTRO_WEB': '%s:%d' % (GATEWAY_IP, self.web_port),
            'KESTRO_USAGE_DB': os.path.join(self.home, 'usage.db'),
            'KESTRO_WEB_HOSTS': 'gateway.test',
            'KESTRO_LIMITS': 'Office=1 GiB',
            **(extra_env or {}),
        }
        self.log_path = os.path.join(self.home, 'server.log')
        self.log = open(self.log_path, 'wb')
        self.process = subprocess.Popen([binary, '/server'], env=self.env, cwd=self.home,
                                        stdout=self.log, stderr=subprocess.STDOUT)
        try:
            wait_until(self._answers, 'the web port %d to answer' % self.web_port, WAIT_S)
        except AssertionError:
            self.stop()
            raise

    def _answers(self):
        if self.process.poll() is not None:
            raise AssertionError('kestro ended with status %d:\n%s'
                                 % (self.process.returncode, self.transcript()))
        try:
            with urllib.request.urlopen(self.url('/healthz'), timeout=2) as response:
                return response.status == 200
        except (urllib.error.URLError, ConnectionError, socket.timeout):
            return False

    def url(self, path):
        return 'http://%s:%d%s' % (GATEWAY_IP, self.web_port, path)

    def page_url(self, path='/'):
        return 'http://gateway.test:%d%s' % (self.web_port, path)

    def api(self, path, body=None, language='en', headers=None):
        """The status and JSON answer of one API call from the test itself."""
        data = None if body is None else json.dumps(body).encode()
        request = urllib.request.Request(self.url(path), data=data,
                                         headers={'Accept-Language': language, **(headers or {})})
        if data is not None:
            request.add_header('Content-Type', 'application/json')
        try:
            with urllib.request.urlopen(request, timeout=WAIT_S) as response:
                return response.status, json.loads(response.read() or b'{}')
        except urllib.error.HTTPError as error:
            return error.code, json.loads(error.read() or b'{}')

    def run(self, *arguments):
        """Another run of the binary with the server's settings, such as `--pair NAME`."""
        return subprocess.run([self.binary, *arguments], env=self.env, cwd=self.home,
                              capture_output=True, text=True, timeout=WAIT_S, check=False)

    def transcript(self):
        self.log.flush()
        with open(self.log_path, encoding='utf-8', errors='replace') as file:
            return file.read()

    def stop(self):
        """Ends the server as the service manager does; it must end cleanly, with status 0
        (under the sanitizers: without a finding or a leak)."""
        status = 0
        if self.process.poll() is None:
            self.process.terminate()
            try:
                status = self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
                status = 'none: it did not end within 10 s of SIGTERM'
        try:
            if status != 0:
                raise AssertionError("the server's exit status on SIGTERM was %s\n%s"
                                     % (status, self.transcript()))
        finally:
            self.log.close()
            shutil.rmtree(self.home, ignore_errors=True)


class Browser:
    """Headless Chromium that resolves only the test's loopback names, keeping its console
    and its network requests."""

    def __init__(self, language='en', width=1280, height=900):
        self.profile = tempfile.mkdtemp(prefix='kestro-chromium-')
        options = webdriver.ChromeOptions()
        options.binary_location = shutil.which('chromium')
        for argument in ('--headless=new', '--no-sandbox', '--disable-gpu',
                         '--disable-dev-shm-usage', '--user-data-dir=' + self.profile,
                         '--lang=' + language, '--window-size=%d,%d' % (width, height),
                         '--host-resolver-rules=MAP gateway.test %s, MAP evil.test %s, '
                         'MAP * ~NOTFOUND' % (GATEWAY_IP, EVIL_IP),
                         '--no-first-run', '--no-default-browser-check',
                         '--disable-background-networking', '--disable-component-update',
                         '--disable-sync', '--disable-default-apps', '--disable-extensions'):
            options.add_argument(argument)
        options.add_experimental_option('prefs', {'intl.accept_languages': language})
        options.set_capability('goog:loggingPrefs', {'browser': 'ALL', 'performance': 'ALL'})
        self.driver = webdriver.Chrome(service=Service(shutil.which('chromedriver')),
                                       options=options)
        self.console = []
        self.requests = {}  # request id → {'url', 'method', 'status'}

    def collect_logs(self):
        self.console += self.driver.get_log('browser')
        for entry in self.driver.get_log('performance'):
            message = json.loads(entry['message'])['message']
            params = message.get('params', {})
            if message['method'] == 'Network.requestWillBeSent':
                request = params['request']
                self.requests.setdefault(params['requestId'], {}).update(
                    url=request['url'], method=request['method'])
            elif message['method'] == 'Network.responseReceived':
                self.requests.setdefault(params['requestId'], {}).update(
                    url=params['response']['url'], status=params['response']['status'])

    def console_errors(self, allowed_statuses=()):
        """Console errors, leaving out the network's report of an answer with one of the
        allowed statuses (a refusal the test provoked)."""
        self.collect_logs()
        allowed = ['status of %d ' % status for status in allowed_statuses]
        return [entry['message'] for entry in self.console
                if entry['level'] == 'SEVERE'
                and not any(mark in entry['message'] for mark in allowed)]

    def hosts_requested(self):
        self.collect_logs()
        return {urllib.parse.urlsplit(r['url']).netloc for r in self.requests.values()
                if r.get('url', '').startswith('http')}

    def open(self, url):
        """Loads the page at `url` and waits until it shows the Connect buttons."""
        self.driver.get(url)
        self.wait_for(lambda b: b.driver.find_elements(By.CSS_SELECTOR, '#entries button'),
                      'the Connect buttons of ' + url)

    def text_of(self, element_id):
        """The element's text as set, spaces and all."""
        return self.script('return document.getElementById(arguments[0]).textContent;',
                           element_id)

    def script(self, source, *arguments):
        return self.driver.execute_script(source, *arguments)

    def record_texts(self, element_id):
        """From now on, keeps every text the element shows, in order (its history)."""
        self.script("""
            const id = arguments[0];
            window.kestroSeen = window.kestroSeen || {};
            window.kestroObservers = window.kestroObservers || {};
            if (window.kestroObservers[id])
                window.kestroObservers[id].disconnect();
            const seen = (window.kestroSeen[id] = []);
            window.kestroObservers[id] = new MutationObserver((records) => {
                for (const record of records) {
                    for (const node of record.addedNodes) seen.push(node.textContent);
                    if (record.type === 'characterData')
                        seen.push(record.target.textContent);
                }
            });
            window.kestroObservers[id].observe(document.getElementById(id),
                {childList: true, characterData: true, subtree: true});
        """, element_id)

    def recorded_texts(self, element_id):
        return self.script('return window.kestroSeen[arguments[0]];', element_id)

    def wait_for(self, condition, what, timeout=WAIT_S):
        return wait_until(lambda: condition(self), what, timeout)

    def screenshot(self, path, width, height=None):
        """A picture `width` CSS pixels wide: `height` tall, or the whole page."""
        metrics = {'width': width, 'height': height or 740, 'deviceScaleFactor': 1,
                   'mobile': width < 600}
        self.driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride', metrics)
        if height is None:
            metrics['height'] = self.script('return document.documentElement.scrollHeight;')
            self.driver.execute_cdp_cmd('Emulation.setDeviceMetricsOverride', metrics)
        shot = self.driver.execute_cdp_cmd('Page.captureScreenshot', {'format': 'png'})
        with open(path, 'wb') as file:
            file.write(base64.b64decode(shot['data']))
        self.driver.execute_cdp_cmd('Emulation.clearDeviceMetricsOverride', {})

    def quit(self):
        self.driver.quit()
        shutil.rmtree(self.profile, ignore_errors=True)


class EventReader(threading.Thread):
    """The test's own subscriber of /api/events: keeps the progress events it hears."""

    def __init__(self, gateway):
        super().__init__(daemon=True)
        connection = http.client.HTTPConnection(GATEWAY_IP, gateway.web_port, timeout=WAIT_S)
        connection.connect()
        self.socket = connection.sock  # shut down by close(), which ends the reading
        connection.request('GET', '/api/events')
        self.response = connection.getresponse()
        if self.response.status != 200:
            raise AssertionError('/api/events answered %d' % self.response.status)
        self.socket.settimeout(None)
        self.progress = []
        self.start()

    def run(self):
        name = None
        try:
            for raw in self.response:
                line = raw.decode('utf-8').rstrip('\r\n')
                if line.startswith('event:'):
                    name = line[len('event:'):].strip()
                elif line.startswith('data:') and name == 'progress':
                    self.progress.append(json.loads(line[len('data:'):]))
        except (OSError, ValueError):
            pass  # closed by the test

    def steps_of(self, operation_id):
        return [event for event in self.progress if event.get('id') == operation_id]

    def close(self):
        self.socket.shutdown(socket.SHUT_RDWR)
        self.join()
        self.response.close()
        self.socket.close()


def kestro_binary():
    return os.path.abspath(sys.argv[1])


gateway = None


def setUpModule():
    global gateway
    gateway = Gateway(kestro_binary())
    unittest.addModuleCleanup(gateway.stop)


class PageTest(unittest.TestCase):
    """One English page through a session: connect, a refused dial, disconnect, the record.
    The tests run in the order of their names."""

    @classmethod
    def setUpClass(cls):
        cls.browser = Browser('en')
        cls.addClassCleanup(cls.browser.quit)
        cls.events = EventReader(gateway)
        cls.addClassCleanup(cls.events.close)
        # The other tests leave the line down and record no session.
        status, state = gateway.api('/api/state')
        assert (status, state['uplink']) == (200, None), state
        cls.browser.open(gateway.page_url())

    @classmethod
    def tearDownClass(cls):
        latencies = cls.browser.script('return window.kestroLatencies;') or []
        if latencies:
            print('\npage latency over %d events: median %.1f ms, max %.1f ms'
                  % (len(latencies), statistics.median(latencies), max(latencies)))

    def tearDown(self):
        self.assertEqual(self.browser.hosts_requested(), {'gateway.test:%d' % gateway.web_port})

    def click(self, selector):
        self.browser.driver.find_element(By.CSS_SELECTOR, selector).click()

    def wait_for_progress_end(self, button_selector):
        """Waits until the operation of the button is over (the button is enabled again)."""
        self.browser.wait_for(
            lambda b: b.driver.find_element(By.CSS_SELECTOR, button_selector).is_enabled(),
            'the end of the operation of ' + button_selector)

    def test_1_page_loads(self):
        b = self.browser
        self.assertEqual(b.script('return document.documentElement.lang;'), 'en')
        self.assertEqual(b.driver.find_element(By.ID, 'uplink-title').text, text('en', 'uplink'))
        buttons = b.driver.find_elements(By.CSS_SELECTOR, '#entries button')
        self.assertEqual([button.get_attribute('data-entry') for button in buttons],
                         ['Office', 'Home', 'Broken'])
        self.assertEqual(buttons[0].text, text('en', 'connect_to', entry='Office'))
        self.assertEqual(b.text_of('uplink-state'), text('en', 'not_connected'))
        b.wait_for(lambda b: b.driver.find_elements(By.CSS_SELECTOR, '#limits .meter'),
                   'the limit of Office')
        self.assertIn('Office', b.text_of('limits'))
        self.assertIn('1\u00a0GiB', b.text_of('limits'))  # number and unit kept together
        self.assertEqual(b.driver.find_element(By.ID, 'progress').get_attribute('aria-live'),
                         'polite')
        self.assertEqual(b.console_errors(), [])

    def test_2_connect_shows_each_state(self):
        b = self.browser
        b.record_texts('progress')
        b.record_texts('uplink-state')
        self.click('#entries button[data-entry="Office"]')
        self.assertFalse(b.driver.find_element(
            By.CSS_SELECTOR, '#entries button[data-entry="Office"]').is_enabled())
        self.wait_for_progress_end('#entries button[data-entry="Office"]')

        shown = b.recorded_texts('progress')
        connects = [e for e in self.events.progress
                    if e.get('operation') == 'connect' and e.get('entry') == 'Office'
                    and e.get('step') == 'connecting']
        self.assertEqual(len(connects), 1, self.events.progress)
        steps = self.events.steps_of(connects[0]['id'])
        self.assertEqual(steps[-1]['step'], 'connected', steps)
        expected = [text('en', 'connecting', entry='Office')]
        for step in steps:
            if step['step'] == 'state' and step['state_text'] != expected[-1]:
                expected.append(step['state_text'])
        expected.append(text('en', 'connected'))
        self.assertEqual(shown, expected)
        self.assertGreaterEqual(len(expected), 4, 'a dial has several states')

        # The uplink line followed without a reload, ending connected.
        connected_text = self.connected_state_text()
        b.wait_for(lambda b: b.text_of('uplink-state') == connected_text, 'the line shown up')
        self.assertIn(connected_text, b.recorded_texts('uplink-state'))
        self.assertGreater(len(b.recorded_texts('uplink-state')), 2)
        self.assertEqual(b.text_of('uplink-entry'), 'Office')
        b.wait_for(lambda b: b.text_of('uplink-online').startswith('0:00:'), 'the time online')
        b.wait_for(lambda b: 'B sent' in b.text_of('uplink-bytes'), 'the session bytes')
        # The time online ticks in the page.
        first = b.text_of('uplink-online')
        b.wait_for(lambda b: b.text_of('uplink-online') != first, 'the time online to tick')
        self.assertEqual(b.console_errors(), [])

    def connected_state_text(self):
        status, state = gateway.api('/api/state')
        self.assertEqual(status, 200)
        self.assertTrue(state['uplink'] and state['uplink']['connected'], state)
        return state['uplink']['state_text']

    def test_3_refused_dial_shows_its_reason(self):
        b = self.browser
        # What the API says to this refusal, asked directly first: changes nothing.
        status, refusal = gateway.api('/api/connect', {'entry': 'Home'})
        self.assertEqual(status, 409, refusal)
        self.assertEqual(refusal['error'], 'already_active')
        b.record_texts('progress')
        self.click('#entries button[data-entry="Home"]')
        self.wait_for_progress_end('#entries button[data-entry="Home"]')
        b.wait_for(lambda b: b.text_of('progress') == refusal['message'],
                   'the refusal "%s"' % refusal['message'])
        self.assertEqual(b.recorded_texts('progress'),
                         [text('en', 'connecting', entry='Home'), refusal['message']])
        self.assertEqual(b.text_of('uplink-entry'), 'Office')
        self.assertEqual(b.console_errors(allowed_statuses=[409]), [])

    def test_4_disconnect_counts_down(self):
        b = self.browser
        b.record_texts('progress')
        self.click('#disconnect')
        self.wait_for_progress_end('#disconnect')
        shown = b.recorded_texts('progress')
        self.assertEqual(shown[0], text('en', 'disconnecting'))
        # The countdown: each second from five, then the server's dialog consented.
        asking = TEXTS['en']['asking_user'].split('{seconds}')[0]
        countdown = [t for t in shown if t.startswith(asking)]
        self.assertEqual(countdown[0], text('en', 'asking_user', seconds=5), shown)
        self.assertIn(text('en', 'asking_user', seconds=4), countdown)
        self.assertEqual(countdown, sorted(countdown, reverse=True), 'counting down')
        self.assertEqual(shown[-1], text('en', 'hung_up'))
        b.wait_for(lambda b: b.text_of('uplink-state') == text('en', 'not_connected'), 'the line shown down')
        self.assertEqual(b.text_of('uplink-online'), text('en', 'none'))
        self.assertEqual(b.console_errors(allowed_statuses=[409]), [])

    def test_5_usage_shows_the_session(self):
        b = self.browser
        # The page refreshes its usage when the line went down.
        row = b.wait_for(lambda b: [r for r in b.driver.find_elements(By.CSS_SELECTOR, '#devices tbody tr')
                                    if r.find_elements(By.TAG_NAME, 'th')
                                    and r.find_element(By.TAG_NAME, 'th').text == GATEWAY_IP],
                         'the row of %s' % GATEWAY_IP)[0]
        cells = [cell.get_attribute('textContent') for cell in row.find_elements(By.TAG_NAME, 'td')]
        self.assertEqual(cells[0], '1', cells)  # one session

        status, by_day = gateway.api('/api/usage?days=30&by=day')
        self.assertEqual(status, 200)
        self.assertTrue(any(g['bytes_sent'] + g['bytes_received'] > 0 for g in by_day['groups']),
                        by_day)
        self.assert_bars_follow(self.bar_heights('chart-days', 30), self.daily_bytes(by_day, 30))
        status, by_year = gateway.api('/api/usage?days=366&by=day')
        self.assertEqual(status, 200)
        today = datetime.date.fromisoformat(by_year['to'][:10]) - datetime.timedelta(days=1)
        months = []
        for back in range(11, -1, -1):
            year, month = divmod(today.year * 12 + today.month - 1 - back, 12)
            key = '%04d-%02d' % (year, month + 1)
            months.append(sum(g['bytes_sent'] + g['bytes_received'] for g in by_year['groups']
                              if g['key'].startswith(key)))
        self.assert_bars_follow(self.bar_heights('chart-months', 12), months)
        titles = b.script("""return [...document.querySelectorAll('#chart-days rect')]
                              .map((r) => r.querySelector('title').textContent);""")
        self.assertTrue(all(': ' in t and t.split(': ')[1] for t in titles), titles)
        self.assertEqual(b.console_errors(allowed_statuses=[409]), [])

    def bar_heights(self, chart_id, count):
        heights = self.browser.wait_for(
            lambda b: b.script("""return [...document.querySelectorAll('#%s rect')]
                                  .map((r) => Number(r.getAttribute('height')));""" % chart_id),
            'the bars of ' + chart_id)
        self.assertEqual(len(heights), count)
        return heights

    def assert_bars_follow(self, heights, values):
        """The bars are the values against the largest, the largest full height."""
        self.assertEqual([h > 0 for h in heights], [v > 0 for v in values], (heights, values))
        if max(values):
            for h, v in zip(heights, values):
                self.assertAlmostEqual(h / max(heights), v / max(values), places=2)

    @staticmethod
    def daily_bytes(answer, count):
        """Bytes per day of a by=day answer, for `count` days from its start."""
        first = datetime.date.fromisoformat(answer['from'][:10])
        sums = {g['key']: g['bytes_sent'] + g['bytes_received'] for g in answer['groups']}
        return [sums.get((first + datetime.timedelta(days=i)).isoformat(), 0)
                for i in range(count)]

    def test_7_failed_dial_shows_its_reason(self):
        b = self.browser
        b.record_texts('progress')
        self.click('#entries button[data-entry="Broken"]')
        self.wait_for_progress_end('#entries button[data-entry="Broken"]')
        failures = [e for e in self.events.progress
                    if e.get('entry') == 'Broken' and e.get('step') == 'failed']
        self.assertEqual(len(failures), 1, self.events.progress)
        shown = b.recorded_texts('progress')
        self.assertEqual(shown[0], text('en', 'connecting', entry='Broken'))
        self.assertEqual(shown[-1], text('en', 'failed', message=failures[0]['message']))
        self.assertEqual(b.text_of('uplink-state'), text('en', 'not_connected'))
        self.assertEqual(b.console_errors(allowed_statuses=[409]), [])

    def test_6_phone_screenshot(self):
        directory = os.environ.get('KESTRO_SCREENSHOT_DIR') or gateway.home
        os.makedirs(directory, exist_ok=True)
        path = os.path.join(directory, 'web-test-phone.png')
        self.browser.screenshot(path, 360, 740)
        self.assertGreater(os.path.getsize(path), 1000)
        # One column: every card as wide as the first.
        widths = self.browser.script(
            "return [...document.querySelectorAll('.card')].map((c) => c.offsetWidth);")
        self.assertEqual(len(set(widths)), 1, widths)
        print('\nphone-width picture: ' + path)


class GermanPageTest(unittest.TestCase):
    """The page for a browser that prefers German."""

    def setUp(self):
        self.browser = Browser('de')
        self.addCleanup(self.browser.quit)

    def test_german_texts_and_answers(self):
        b = self.browser
        b.open(gateway.page_url())
        self.assertEqual(b.script('return document.documentElement.lang;'), 'de')
        self.assertEqual(b.driver.find_element(By.ID, 'uplink-title').text, text('de', 'uplink'))
        self.assertEqual(b.driver.find_element(By.CSS_SELECTOR, '#entries button').text,
                         text('de', 'connect_to', entry='Office'))
        self.assertEqual(b.text_of('uplink-state'), text('de', 'not_connected'))
        # Nothing to hang up: the gateway's German answer, as the API gives it.
        status, answer = gateway.api('/api/disconnect?wait=10', {}, language='de')
        self.assertEqual((status, answer.get('error')), (409, 'no_active_connection'), answer)
        b.driver.find_element(By.ID, 'disconnect').click()
        b.wait_for(lambda b: b.text_of('progress') == answer['message'],
                   'the German answer "%s"' % answer['message'])
        self.assertEqual(b.console_errors(allowed_statuses=[409]), [])
        self.assertEqual(b.hosts_requested(), {'gateway.test:%d' % gateway.web_port})


class HostilePage(http.server.BaseHTTPRequestHandler):
    """A page of another site whose script asks the gateway to dial, twice: as a JSON request
    (which the browser announces with a preflight) and as a plain form-like post."""

    gateway_port = 0

    def do_GET(self):
        if self.path == '/attack.js':
            body = ("""
                const target = 'http://gateway.test:%d/api/connect';
                const attempt = (options) => fetch(target, {method: 'POST', ...options})
                    .then((r) => 'status ' + r.status, (e) => 'error ' + e.name);
                Promise.all([
                    attempt({headers: {'Content-Type': 'application/json'},
                             body: '{"entry":"Office"}'}),
                    attempt({mode: 'no-cors', headers: {'Content-Type': 'text/plain'},
                             body: '{"entry":"Office"}'}),
                ]).then((results) => { window.attackResults = results; });
            """ % self.gateway_port).encode()
            content_type = 'text/javascript'
        else:
            body = b'<!doctype html><title>evil</title><script src="/attack.js"></script>'
            content_type = 'text/html'
        self.send_response(200)
        self.send_header('Content-Type', content_type)
        self.send_header('Content-Length', str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


class HostilePageTest(unittest.TestCase):
    """Another site's page in the same browser cannot make the gateway dial."""

    def test_foreign_page_cannot_dial(self):
        handler = type('Handler', (HostilePage,), {'gateway_port': gateway.web_port})
        server = http.server.ThreadingHTTPServer((EVIL_IP, 0), handler)
        threading.Thread(target=server.serve_forever, daemon=True).start()
        self.addCleanup(server.server_close)
        self.addCleanup(server.shutdown)
        browser = Browser('en')
        self.addCleanup(browser.quit)
        browser.driver.get('http://evil.test:%d/' % server.server_address[1])
        results = browser.wait_for(lambda b: b.script('return window.attackResults;'),
                                   'the attack to finish')
        browser.collect_logs()
        answers = [(r['method'], r.get('status')) for r in browser.requests.values()
                   if r.get('url', '').endswith('/api/connect')]
        print('\nhostile page: %s; gateway answered %s' % (results, answers))
        # The JSON post waited for a preflight, which the gateway does not answer with a
        # permission, so the browser never sent it; the plain post (a form could send one)
        # reached the gateway and was refused.
        self.assertEqual(results[0], 'error TypeError', results)
        preflights = [status for method, status in answers if method == 'OPTIONS']
        self.assertTrue(preflights, answers)
        self.assertTrue(all(status == 405 for status in preflights), answers)
        posts = [status for method, status in answers if method == 'POST' and status]
        self.assertEqual(posts, [415], answers)
        # Every answer has come, and an accepted dial would be under way now.
        status, state = gateway.api('/api/state')
        self.assertEqual(status, 200)
        self.assertIsNone(state['dial'], state)
        self.assertIsNone(state['uplink'], state)

    def test_json_post_of_another_origin_is_refused(self):
        # What a browser would send if it skipped the preflight: refused for its Origin.
        evil = 'http://evil.test:%d' % gateway.web_port
        status, answer = gateway.api('/api/connect', {'entry': 'Office'},
                                     headers={'Origin': evil, 'Host': 'gateway.test'})
        self.assertEqual(status, 403, answer)
        status, state = gateway.api('/api/state')
        self.assertEqual((status, state['dial'], state['uplink']), (200, None, None), state)


KEY_HEX = '9d1f0c55a2e84b7726c1d3f0e9ab4c68217e5f03b6d29a84c7e01f5b3d6a9c42'


class PairingTest(unittest.TestCase):
    """A gateway with a key: the page asks to pair until it opens the link of `kestro --pair`."""

    def test_pairing_link(self):
        home = tempfile.mkdtemp(prefix='kestro-key-')
        self.addCleanup(shutil.rmtree, home, ignore_errors=True)
        key_file = os.path.join(home, 'key')
        with open(os.open(key_file, os.O_WRONLY | os.O_CREAT, 0o600), 'w') as file:
            file.write('gateway %s\n' % KEY_HEX)
        keyed = Gateway(kestro_binary(), extra_env={
            'KESTRO_KEY_FILE': key_file, 'KESTRO_SECURE_PORT': str(free_port(GATEWAY_IP))})
        self.addCleanup(keyed.stop)
        b = Browser('en')
        self.addCleanup(b.quit)
        pair = keyed.run('--pair', 'phone', 'gateway.test')
        self.assertEqual(pair.returncode, 0, pair.stderr)
        prefix = keyed.page_url('/#token=phone.')
        links = [line for line in pair.stdout.splitlines() if line.startswith(prefix)]
        self.assertEqual(len(links), 1, pair.stdout)

        b.driver.get(keyed.page_url())
        b.wait_for(lambda b: b.driver.find_element(By.ID, 'notice').is_displayed(),
                   'the pairing notice')
        self.assertEqual(b.text_of('notice'), text('en', 'pairing_needed'))
        self.assertFalse(b.driver.find_element(By.ID, 'disconnect').is_enabled())

        # A link with a wrong token leaves the page unpaired.
        b.driver.get(links[0] + 'x')
        b.wait_for(lambda b: b.driver.current_url == keyed.page_url('/'),
                   'the wrong token to leave the address')
        b.wait_for(lambda b: b.driver.find_element(By.ID, 'notice').is_displayed(),
                   'the pairing notice after a wrong token')

        # The link opened in the same tab: the page pairs and drops the token.
        b.open(links[0])
        b.wait_for(lambda b: b.driver.current_url == keyed.page_url('/'),
                   'the token to leave the address')
        self.assertFalse(b.driver.find_element(By.ID, 'notice').is_displayed())
        self.assertEqual(b.text_of('uplink-state'), text('en', 'not_connected'))
        # The cookie stays: a new load needs no link.
        b.open(keyed.page_url())
        self.assertFalse(b.driver.find_element(By.ID, 'notice').is_displayed())
        self.assertTrue(b.driver.find_element(By.ID, 'disconnect').is_enabled())
        self.assertEqual(b.console_errors(allowed_statuses=[401]), [])
        self.assertEqual(b.hosts_requested(), {'gateway.test:%d' % keyed.web_port})


def take_pictures(directory):
    """docs/web-phone.png and docs/web-desktop.png: the page with a line up and a recorded
    session."""
    os.makedirs(directory, exist_ok=True)
    pictures_gateway = Gateway(kestro_binary(), SCREENSHOT_PHONEBOOK)
    browser = Browser('en')
    try:
        browser.open(pictures_gateway.page_url())
        # Home comes up and goes by itself: a recorded session.
        browser.driver.find_element(By.CSS_SELECTOR, '#entries button[data-entry="Home"]').click()
        browser.wait_for(lambda b: b.text_of('uplink-entry') == 'Home', 'Home up')
        browser.wait_for(lambda b: b.text_of('uplink-state') == text('en', 'not_connected'),
                         'Home gone')
        browser.driver.find_element(By.CSS_SELECTOR, '#entries button[data-entry="Office"]').click()
        browser.wait_for(lambda b: b.text_of('progress') == text('en', 'connected'),
                         'Office connected')
        browser.wait_for(lambda b: b.text_of('uplink-online') >= '0:00:04', 'a few seconds online')
        browser.wait_for(lambda b: b.driver.find_elements(By.CSS_SELECTOR, '#devices tbody th'),
                         'the recorded session')
        for name, width in (('web-phone.png', 360), ('web-desktop.png', 1280)):
            browser.screenshot(os.path.join(directory, name), width)
            print('wrote ' + os.path.join(directory, name))
    finally:
        browser.quit()
        pictures_gateway.stop()


def main():
    if len(sys.argv) < 2:
        sys.exit('usage: test_browser.py KESTRO_BINARY [--screenshots DIR | unittest arguments]')
    missing = webdriver is None or not shutil.which('chromium') or not shutil.which('chromedriver')
    if missing:
        print('chromium, chromium-driver or python3-selenium is missing', file=sys.stderr)
        sys.exit(1 if os.environ.get('CI') == 'true' else 77)
    if sys.argv[2:3] == ['--screenshots']:
        take_pictures(sys.argv[3] if len(sys.argv) > 3 else 'docs')
        return
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)


if __name__ == '__main__':
    main()
