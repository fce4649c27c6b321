"""What the API checks share: a client of the running agent over HTTP and WebSocket, the
generated schemas with a validator, and the comparison of an answer with a documented one."""

import asyncio
import base64
import json
import os
import subprocess
import tempfile
import urllib.error
import urllib.request

import jsonschema
import websockets

SOFTHSM_MODULE = "/usr/lib/softhsm/libsofthsm2.so"


class Agent:
    def __init__(self, http, ws, pin, label):
        self.base = http
        self.ws_url = ws
        self.pin = pin
        self.label = label

    @staticmethod
    def from_environment():
        return Agent(os.environ["ORVO_HTTP"], os.environ["ORVO_WS"], os.environ["ORVO_PIN"],
                     os.environ["ORVO_TOKEN_LABEL"])

    def http(self, method, path, body=None, headers=None):
        """(status, body text) of one request, as a local program sends it (no Origin)."""
        data = body.encode("utf-8") if body is not None else None
        request = urllib.request.Request(self.base + path, data=data, method=method)
        if data is not None:
            request.add_header("Content-Type", "application/json")
        for name, value in (headers or {}).items():
            request.add_header(name, value)
        try:
            with urllib.request.urlopen(request, timeout=60) as answer:
                return answer.status, answer.read().decode("utf-8")
        except urllib.error.HTTPError as error:
            return error.code, error.read().decode("utf-8")

    def http_json(self, method, path, body=None):
        status, text = self.http(method, path, None if body is None else json.dumps(body))
        return status, json.loads(text)

    def ws(self, messages):
        """The reply text to each message, in turn on one connection."""
        async def exchange():
            replies = []
            async with websockets.connect(self.ws_url, max_size=None) as socket:
                for message in messages:
                    await socket.send(message)
                    replies.append(await asyncio.wait_for(socket.recv(), 60))
            return replies
        return asyncio.run(exchange())

    def slot(self):
        _, listing = self.http_json("GET", "/api/v1/tokens")
        for token in listing["tokens"]:
            if token["label"] == self.label:
                return token["slotID"]
        raise RuntimeError("the token %s is not listed: %s" % (self.label, listing))

    def log_in(self, values):
        status, answer = self.http_json("POST", "/api/v1/login", {"slotID": values["SLOT"], "pin": self.pin})
        if status != 200:
            raise RuntimeError("login failed: %s" % answer)

    def log_out(self):
        self.http("POST", "/api/v1/logout")

    def learn_token(self):
        """The values the examples stand for: slot, PIN, the certificate's serial and thumbprint,
        and a raw SHA256withRSA signature of "hello" by its key."""
        values = {"SLOT": self.slot(), "PIN": self.pin}
        self.log_in(values)
        _, listing = self.http_json("GET", "/api/v1/certificates")
        self.log_out()
        certificate = listing["certificates"][0]
        values["SERIAL"] = certificate["serialNumber"]
        values["THUMBPRINT"] = certificate["thumbprint"]
        with tempfile.TemporaryDirectory() as folder:
            data = os.path.join(folder, "data")
            signature = os.path.join(folder, "signature")
            with open(data, "wb") as f:
                f.write(b"hello")
            subprocess.run(["pkcs11-tool", "--module", SOFTHSM_MODULE, "--token-label", self.label, "--login",
                            "--pin", self.pin, "--sign", "--id", "01", "-m", "SHA256-RSA-PKCS", "-i", data,
                            "-o", signature], check=True, capture_output=True)
            with open(signature, "rb") as f:
                values["SIGNATURE"] = base64.b64encode(f.read()).decode("ascii")
        return values


class SchemaBook:
    """The generated documents, and the check of an answer against the schema of its route or
    command. An answer whose route or command has no schema is a failure."""

    def __init__(self, folder):
        with open(os.path.join(folder, "openapi.json"), encoding="utf-8") as f:
            self.openapi = json.load(f)
        with open(os.path.join(folder, "websocket.schema.json"), encoding="utf-8") as f:
            self.websocket = json.load(f)

    @staticmethod
    def _errors(schema, root, value):
        validator = jsonschema.Draft202012Validator(schema, resolver=jsonschema.RefResolver.from_schema(root))
        return ["%s at %s" % (e.message, "/".join(str(p) for p in e.absolute_path) or "top")
                for e in validator.iter_errors(value)]

    @staticmethod
    def route_of(path):
        """The route a path reaches, as the agent's router reads it: slashes do not count, and
        pieces after the route's name are not read."""
        pieces = [piece for piece in path.split("/") if piece]
        if len(pieces) >= 2 and pieces[0] in ("crypto", "auth"):
            return "/%s/%s" % (pieces[0], pieces[1])
        if len(pieces) >= 3 and pieces[:2] == ["api", "v1"]:
            return "/api/v1/" + pieces[2]
        return path

    def check_http(self, method, path, status, text):
        """`status` 0: not known, the answer is either the route's own or an error."""
        try:
            value = json.loads(text)
        except json.JSONDecodeError:
            return ["%s %s answered no JSON: %r" % (method, path, text[:200])]
        operation = self.openapi["paths"].get(self.route_of(path), {}).get(method.lower())
        refusal = {"oneOf": [{"$ref": "#/components/schemas/APIError"},
                             {"$ref": "#/components/schemas/CryptoReply"}]}
        if operation is None:
            if status in (0, 400, 403, 404, 405, 413, 429):
                # An unknown route, or a request refused before any route: the exchange's answers.
                return self._errors(refusal, self.openapi, value)
            return ["%s %s has no schema in openapi.json" % (method, path)]
        responses = operation["responses"]
        schema_of = lambda response: response["content"]["application/json"]["schema"]
        if status == 0:
            schema = {"anyOf": [schema_of(responses["200"]), schema_of(responses["default"])]}
        else:
            schema = schema_of(responses.get(str(status)) or responses["default"])
        return self._errors(schema, self.openapi, value)

    def check_ws(self, request, text, request_valid=True):
        if "function" in request:
            command = self.websocket["commands"].get(request["function"])
            if command is None:
                return ["the command %s has no schema" % request["function"]]
            problems = ["request: " + p for p in self._errors(command["request"], self.websocket, request)]
            reply_schema = command["reply"]
            if request_valid is False:
                # A request written to be refused must not pass its schema either.
                problems = [] if problems else ["the refused request passes its schema"]
        elif "action" in request:
            action = self.websocket["actions"].get(request["action"])
            if action is None:
                return ["the action %s has no schema" % request["action"]]
            problems = ["request: " + p for p in self._errors(action["request"], self.websocket, request)]
            reply_schema = action["reply"]
        else:
            return ["neither a command nor an action"]
        if reply_schema in ({"$ref": "#/$defs/VerdictText"}, {"$ref": "#/$defs/Verdict"}):
            # The bare text True or False, or with detail a JSON object.
            try:
                value = json.loads(text)
            except json.JSONDecodeError:
                value = text
            if not isinstance(value, dict):
                value = text
        else:
            try:
                value = json.loads(text)
            except json.JSONDecodeError:
                return problems + ["answered no JSON: %r" % text[:200]]
        return problems + self._errors(reply_schema, self.websocket, value)


def _template(value):
    return isinstance(value, str) and value.startswith("<") and value.endswith(">")


def matches(documented, got, where):
    """Differences between a documented answer and a real one: keys and JSON types everywhere,
    values where the document writes one. "<...>" stands for any text, "<number>" for any
    number, "<bool>" for true or false; a list of one element stands for a list of such elements."""
    if documented == "<number>":
        return [] if isinstance(got, (int, float)) and not isinstance(got, bool) else ["%s: %r is not a number" % (where, got)]
    if documented == "<bool>":
        return [] if isinstance(got, bool) else ["%s: %r is not true or false" % (where, got)]
    if _template(documented):
        return [] if isinstance(got, str) else ["%s: %r is not a text" % (where, got)]
    if isinstance(documented, dict):
        if not isinstance(got, dict):
            return ["%s: %r is not an object" % (where, got)]
        problems = []
        for key in documented.keys() - got.keys():
            problems.append("%s: key %s is missing" % (where, key))
        for key in got.keys() - documented.keys():
            problems.append("%s: key %s is not documented" % (where, key))
        for key in documented.keys() & got.keys():
            problems += matches(documented[key], got[key], where + "." + key)
        return problems
    if isinstance(documented, list):
        if not isinstance(got, list):
            return ["%s: %r is not a list" % (where, got)]
        if len(documented) == 1:
            problems = []
            for index, item in enumerate(got):
                problems += matches(documented[0], item, "%s[%d]" % (where, index))
            return problems
        if len(documented) != len(got):
            return ["%s: %d items, documented %d" % (where, len(got), len(documented))]
        problems = []
        for index, (a, b) in enumerate(zip(documented, got)):
            problems += matches(a, b, "%s[%d]" % (where, index))
        return problems
    if documented != got or type(documented) != type(got):
        return ["%s: %r, documented %r" % (where, got, documented)]
    return []
