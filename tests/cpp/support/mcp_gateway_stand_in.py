#!/usr/bin/env python3
"""A stand-in for the platform's MCP gateway: an MCP server on its standard streams (one
JSON-RPC message per line), standard library only.

Its behaviour is chosen by the environment (the core starts the gateway without arguments):
  QRV_STAND_IN_MODE      normal (default), stderr_then_exit, silent, chatty, init_error,
                         no_server_info, old_protocol, bad_protocol, ignore_term,
                         wait_for_file (the initialize answer waits for QRV_STAND_IN_GO_FILE)
  QRV_STAND_IN_PID_FILE  when set, the process id is written there at start
  QRV_STAND_IN_LOG       when set, every message received is appended there, one per line

Tools (tools/list gives them in two pages):
  echo {message}   "Echo: {message}"
  env              {"QRV_BROKER_HTTP", "QRV_TOKEN", "provider_keys": [names that are set]}
  params           {"id": request id, "params": the request's params} of this very call
  mixed            two text items around an image
  image_only       one image item
  structured       no content, structuredContent {"b": 1, "a": [1, 2]}
  tool_failed      isError true with one text item
  rpc_error        a JSON-RPC error -32602 "unknown vault"
  not_a_result     a result without content
  ask_client       pings the client and sends it an unknown request, then answers what came back
  hold / release   hold is answered only after release, which is answered first
  stderr {message} writes "echo me: {message}" to standard error, answers "written"
  exit             ends the process without answering
  long {size}      answers "y" repeated so that the answer's line is {size} bytes long
  endless          starts its answer and never ends its line
"""

import json
import os
import signal
import sys
import time

MODE = os.environ.get("QRV_STAND_IN_MODE", "normal")
LOG = os.environ.get("QRV_STAND_IN_LOG")
PROVIDER_KEYS = ("ANTHROPIC_API_KEY", "GEMINI_API_KEY", "XAI_API_KEY")
IMAGE = {"type": "image", "data": "iVBORw0KGgo=", "mimeType": "image/png"}

TOOLS = ["echo", "env", "params", "mixed", "image_only", "structured", "tool_failed",
         "rpc_error", "not_a_result", "ask_client", "hold", "release", "stderr", "exit", "long",
         "endless"]


def send(message):
    sys.stdout.write(json.dumps(message, separators=(",", ":")) + "\n")
    sys.stdout.flush()


def result(request_id, value):
    send({"jsonrpc": "2.0", "id": request_id, "result": value})


def text_result(request_id, text, is_error=None):
    value = {"content": [{"type": "text", "text": text}]}
    if is_error is not None:
        value["isError"] = is_error
    result(request_id, value)


def err(line):
    sys.stderr.write(line + "\n")
    sys.stderr.flush()


class Server:
    def __init__(self):
        self.held = None          # the id of a waiting "hold" call
        self.asking = None        # the id of a waiting "ask_client" call
        self.client_answers = {}  # our requests to the client, by id

    def initialize(self, request_id, params):
        if MODE == "stderr_then_exit":
            for n in range(1, 21):
                err(f"stand-in stderr line {n}")
            sys.exit(3)
        if MODE == "silent":
            return
        if MODE == "chatty":
            chunk = "x" * 99
            for _ in range((1 << 20) // 100 + 1):
                sys.stderr.write(chunk + "\n")
            sys.stderr.flush()
        if MODE == "init_error":
            err(f"broker: token {os.environ.get('QRV_TOKEN')} rejected")
            send({"jsonrpc": "2.0", "id": request_id,
                  "error": {"code": -32000, "message": "broker refused the token"}})
            return
        if MODE == "wait_for_file":
            while not os.path.exists(os.environ["QRV_STAND_IN_GO_FILE"]):
                time.sleep(0.01)
        err(f"stand-in serving (token {os.environ.get('QRV_TOKEN')})")
        # Servers may speak before they answer.
        send({"jsonrpc": "2.0", "method": "notifications/message",
              "params": {"level": "info", "data": "starting"}})
        answer = {"protocolVersion": params.get("protocolVersion"),
                  "capabilities": {"tools": {}},
                  "serverInfo": {"name": "qrv-mcp-gateway-stand-in", "version": "0.9.1"}}
        if MODE == "no_server_info":
            del answer["serverInfo"]
        if MODE == "old_protocol":
            answer["protocolVersion"] = "2024-11-05"
        if MODE == "bad_protocol":
            answer["protocolVersion"] = "1999-01-01"
        result(request_id, answer)

    def list_tools(self, request_id, params):
        half = len(TOOLS) // 2
        if params.get("cursor") == "page-2":
            names, more = TOOLS[half:], {}
        else:
            names, more = TOOLS[:half], {"nextCursor": "page-2"}
        tools = [{"name": n, "description": f"stand-in {n}",
                  "inputSchema": {"type": "object", "properties": {}}} for n in names]
        result(request_id, dict(tools=tools, **more))

    def call(self, request_id, params):
        name = params.get("name")
        args = params.get("arguments") or {}
        if name == "echo":
            text_result(request_id, "Echo: " + str(args.get("message")))
        elif name == "env":
            text_result(request_id, json.dumps({
                "QRV_BROKER_HTTP": os.environ.get("QRV_BROKER_HTTP"),
                "QRV_TOKEN": os.environ.get("QRV_TOKEN"),
                "provider_keys": [k for k in PROVIDER_KEYS if k in os.environ]}))
        elif name == "params":
            text_result(request_id, json.dumps({"id": request_id, "params": params}))
        elif name == "mixed":
            result(request_id, {"content": [{"type": "text", "text": "first"}, IMAGE,
                                            {"type": "text", "text": "second"}]})
        elif name == "image_only":
            result(request_id, {"content": [IMAGE]})
        elif name == "structured":
            result(request_id, {"content": [], "structuredContent": {"b": 1, "a": [1, 2]}})
        elif name == "tool_failed":
            text_result(request_id, "the broker said no", is_error=True)
        elif name == "rpc_error":
            send({"jsonrpc": "2.0", "id": request_id,
                  "error": {"code": -32602, "message": "unknown vault"}})
        elif name == "not_a_result":
            result(request_id, {"answer": 42})
        elif name == "ask_client":
            self.asking = request_id
            send({"jsonrpc": "2.0", "method": "notifications/progress",
                  "params": {"progressToken": 0, "progress": 1}})
            send({"jsonrpc": "2.0", "id": "srv-ping", "method": "ping"})
            send({"jsonrpc": "2.0", "id": "srv-roots", "method": "roots/list"})
        elif name == "hold":
            self.held = request_id
        elif name == "release":
            text_result(request_id, "released")
            if self.held is not None:
                text_result(self.held, "held")
                self.held = None
        elif name == "stderr":
            err("echo me: " + str(args.get("message")))
            text_result(request_id, "written")
        elif name == "exit":
            sys.exit(0)
        elif name == "long":
            frame = json.dumps({"jsonrpc": "2.0", "id": request_id,
                                "result": {"content": [{"type": "text", "text": ""}]}},
                               separators=(",", ":"))
            cut = frame.index('"text":"') + len('"text":"')
            sys.stdout.write(frame[:cut] + "y" * (int(args.get("size")) - len(frame)) + frame[cut:]
                             + "\n")
            sys.stdout.flush()
        elif name == "endless":
            sys.stdout.write('{"jsonrpc":"2.0","id":%d,"result":{"content":[{"type":"text",'
                             '"text":"' % request_id)
            chunk = "z" * 65536
            while True:  # until the client stops reading
                sys.stdout.write(chunk)
        else:
            send({"jsonrpc": "2.0", "id": request_id,
                  "error": {"code": -32601, "message": f"no tool {name}"}})

    def client_answer(self, message):
        self.client_answers[message["id"]] = {k: v for k, v in message.items() if k != "id"}
        if self.asking is not None and len(self.client_answers) == 2:
            text_result(self.asking, json.dumps(self.client_answers, sort_keys=True))
            self.asking = None

    def handle(self, message):
        method = message.get("method")
        request_id = message.get("id")
        if method is None:
            self.client_answer(message)
        elif request_id is None:
            pass  # notifications/initialized and the like
        elif method == "initialize":
            self.initialize(request_id, message.get("params") or {})
        elif MODE == "silent":
            pass
        elif method == "tools/list":
            self.list_tools(request_id, message.get("params") or {})
        elif method == "tools/call":
            self.call(request_id, message.get("params") or {})
        elif method == "ping":
            result(request_id, {})
        else:
            send({"jsonrpc": "2.0", "id": request_id,
                  "error": {"code": -32601, "message": "Method not found"}})


def main():
    pid_file = os.environ.get("QRV_STAND_IN_PID_FILE")
    if pid_file:
        with open(pid_file, "w") as f:
            f.write(str(os.getpid()))
    if MODE == "ignore_term":
        signal.signal(signal.SIGTERM, signal.SIG_IGN)
    server = Server()
    for line in sys.stdin:
        if LOG:
            with open(LOG, "a") as f:
                f.write(line if line.endswith("\n") else line + "\n")
        if line.strip():
            server.handle(json.loads(line))
    if MODE == "ignore_term":
        while True:  # outlives its input: only SIGKILL ends it
            time.sleep(60)


if __name__ == "__main__":
    main()
