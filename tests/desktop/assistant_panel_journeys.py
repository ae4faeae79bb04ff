"""Real-window journey of the assistant panel over the real core: a key tested against a
stand-in model service, a session started with it (the key then in the system keyring and
nowhere else), and a send whose model asks for the page's audio layout, which the page answers
as a host call and the model's final text repeats. The panel is mounted by a bundled script of
the page; the core's MCP gateway is its stand-in. The application must be velkora_test_profile,
whose core takes the journey's model address and gateway from VELKORA_TEST_RUN_SETTINGS.

Runs under tests/with-keyring.sh (a session bus with an unlocked gnome-keyring):

    with-keyring.sh assistant_panel_journeys.py --app <velkora_test_profile>
        --identifier <app id> --web-dir <web> --gateway <mcp gateway stand-in> --out <dir>
"""

import json
import os
import shutil
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from desktop_session import DesktopSession  # noqa: E402
from journey_support import (LoopbackJsonService, keyring_lookup, parse_journey_args,  # noqa: E402
                             run_journeys)
from media_page import bundled_script  # noqa: E402

ARGS = None
KEY = 'sk-ant-journey-key-7Q2v9X'
FOLDER = '/rushes/day1'


class ModelStandIn(LoopbackJsonService):
    """Anthropic's messages endpoint on 127.0.0.1, refusing any key but KEY: a one-token ping
    answers "ok"; a user's question is answered with a call of get_audio_layout; a tool result
    is answered with a final text that quotes it."""

    def __init__(self):
        super().__init__(self.route)

    def route(self, path, headers, body):
        if path != '/v1/messages':
            return 404, {'type': 'error', 'error': {'message': 'no route'}}
        if headers.get('x-api-key') != KEY:
            return 401, {'type': 'error', 'error': {
                'type': 'authentication_error', 'message': 'invalid x-api-key'}}
        return 200, self.reply(body)

    @staticmethod
    def reply(body):
        usage = {'input_tokens': 1200, 'output_tokens': 34, 'cache_read_input_tokens': 0}
        if body.get('max_tokens') == 1:
            return {'content': [{'type': 'text', 'text': 'ok'}], 'stop_reason': 'max_tokens',
                    'usage': usage}
        content = body['messages'][-1].get('content')
        results = [block for block in content if isinstance(block, dict)
                   and block.get('type') == 'tool_result'] if isinstance(content, list) else []
        if not results:
            return {'content': [{'type': 'tool_use', 'id': 'toolu_layout', 'name': 'get_audio_layout',
                                 'input': {}}],
                    'stop_reason': 'tool_use', 'usage': usage}
        quoted = results[0].get('content')
        if isinstance(quoted, list):
            quoted = ''.join(part.get('text', '') for part in quoted if isinstance(part, dict))
        return {'content': [{'type': 'text', 'text': f'Layout seen: {quoted}'}],
                'stop_reason': 'end_turn', 'usage': usage}


def files_holding(root, needle):
    """Every file under `root` whose bytes hold `needle`."""
    held = []
    for folder, _, names in os.walk(root):
        for name in names:
            path = os.path.join(folder, name)
            try:
                with open(path, 'rb') as f:
                    if needle.encode() in f.read():
                        held.append(path)
            except OSError:
                pass
    return held


class AssistantPanelJourneys(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        os.makedirs(ARGS.out, exist_ok=True)
        cls.tmp = tempfile.mkdtemp(prefix='velkora-assistant-')
        cls.data = os.path.join(cls.tmp, 'data')
        cls.script = bundled_script(ARGS.web_dir, 'assistantBundle.mjs', os.path.join(cls.tmp, 'bundle'))
        cls.model = ModelStandIn()
        overlay = {'askVelkora': {'gatewayPath': ARGS.gateway, 'anthropicBaseUrl': cls.model.url}}
        cls.s = DesktopSession(ARGS.app, workdir=ARGS.out, extra_env={
            'VELKORA_TEST_RUN_SETTINGS': json.dumps(overlay),
            'QRV_STAND_IN_MODE': 'normal',
            'XDG_DATA_HOME': cls.data,
            # The keyring's bus, not a bus of the session's own.
            'DBUS_SESSION_BUS_ADDRESS': os.environ['DBUS_SESSION_BUS_ADDRESS'],
        })
        try:
            cls.s.__enter__()
            cls.s.run("await __t.until(() => document.readyState === 'complete', 30000);")
        except BaseException:
            cls.model.close()
            raise

    @classmethod
    def tearDownClass(cls):
        try:
            cls.s.__exit__(None, None, None)
        finally:
            cls.model.close()
            shutil.rmtree(cls.tmp, ignore_errors=True)

    def run_page(self, body, *args):
        return self.s.run(body, *args)

    def text_of(self, selector):
        return self.run_page("""
            const el = await __t.until(() => document.querySelector(arguments[0]), 60000);
            return el.textContent.trim();
        """, selector)

    def test_a_tested_key_starts_a_session_whose_host_call_reads_the_page_layout(self):
        service = ARGS.identifier + '.ask-velkora'
        self.assertIsNone(keyring_lookup(service, 'anthropic-api-key'))
        trace = self.run_page("""
            const started = await __t.invoke('trace_start', {});
            return JSON.parse(started.body);
        """)
        mounted = self.run_page(self.script + """
            const api = window.velkoraAssistant;
            api.signIn('https://broker.invalid', 'journey-broker-token', 'ann@studio.test', 3600, 't-1');
            api.setAngleLayout({folder: arguments[0], angles: [{roll: 'A', channels: 2}, {roll: 'B', channels: 1}]});
            api.setLabel(arguments[0], 'A', 1, 'Boom');
            await api.mountAssistant();
            await __t.until(() => document.querySelector('.ask-key'), 30000);
            return typeof api.mountAssistant;
        """, FOLDER)
        self.assertEqual(mounted, 'function')

        # Typed as a user types: the field's input events carry the text to the view.
        type_into = """
            const field = document.querySelector(arguments[0]);
            field.focus();
            field.value = arguments[1];
            field.dispatchEvent(new Event('input', {bubbles: true}));
        """
        click = """
            const button = [...document.querySelectorAll('.ask-panel button')]
                .find((b) => b.textContent.trim() === arguments[0]);
            button.click();
        """
        self.run_page(type_into, '.ask-key', 'sk-ant-not-this-one')
        self.run_page(click, 'Test key')
        self.assertTrue(self.run_page("""
            return await __t.until(() => document.querySelector('.ask-test')?.textContent.trim().startsWith('✗ '), 60000);
        """))
        self.run_page(type_into, '.ask-key', KEY)
        self.run_page(click, 'Test key')
        self.assertEqual(self.run_page("""
            await __t.until(() => document.querySelector('.ask-test-ok'), 60000);
            return document.querySelector('.ask-test').textContent.trim();
        """), '✓ Key is valid.')
        self.s.settled_screenshot(os.path.join(ARGS.out, 'assistant-key-valid.png'))

        self.run_page(click, 'Start session')
        self.run_page("await __t.until(() => document.querySelector('.ask-compose'), 120000);")
        self.assertEqual(keyring_lookup(service, 'anthropic-api-key'), KEY)
        fields = self.run_page("""
            return [...document.querySelectorAll('input')].map((i) => i.value);
        """)
        self.assertNotIn(KEY, fields)

        self.run_page(type_into, '.ask-message', 'Which channels have labels?')
        self.run_page("""
            document.querySelector('.ask-message').dispatchEvent(
                new KeyboardEvent('keydown', {key: 'Enter', bubbles: true, cancelable: true}));
        """)
        final = self.run_page("""
            const entry = await __t.until(() => [...document.querySelectorAll('.ask-assistant')]
                .find((e) => e.textContent.includes('Layout seen:')), 120000);
            return entry.textContent.trim();
        """)
        layout = json.loads(final.split('Layout seen: ', 1)[1])
        self.assertEqual(layout, {'ok': True, 'folder': FOLDER, 'angles': [
            {'angle': 'A', 'channels': 2, 'labels': {'2': 'Boom'}},
            {'angle': 'B', 'channels': 1, 'labels': {}}]})
        self.s.settled_screenshot(os.path.join(ARGS.out, 'assistant-host-call.png'))

        self.run_page("await __t.invoke('trace_stop', {});")
        # The key went to the model service and the keyring, and into nothing the application
        # writes: its trace, its log, its data folder (local storage included).
        self.assertTrue(os.path.exists(trace), trace)
        self.assertEqual(files_holding(os.path.dirname(trace), KEY), [])
        self.assertEqual(files_holding(self.data, KEY), [])
        self.assertEqual(files_holding(ARGS.out, KEY), [])
        self.assertEqual({r.get('model') for r in self.model.requests}, {'claude-opus-4-8'})


if __name__ == '__main__':
    ARGS, rest = parse_journey_args('--app', '--identifier', '--web-dir', '--gateway', '--out',
                                    paths=('out', 'gateway'))
    run_journeys(rest)
