"""Fakes of NHTSA vPIC, Gemini and OpenAI embeddings, and OpenRouter."""
import asyncio
import hashlib
import json
import time
import urllib.parse

from aiohttp import web

from .common import JSON_CT, json_response, knob_headers, served
from .vectors import embed_text

DEFAULT_DIM = 768

# --------------------------------------------------------------------------
# NHTSA vPIC
# --------------------------------------------------------------------------

_WMI = {
    "1HG": ("HONDA", "AMERICAN HONDA MOTOR CO., INC.", ["Accord", "Civic", "Odyssey", "Pilot", "CR-V"]),
    "2HG": ("HONDA", "HONDA OF CANADA MFG., INC.", ["Civic", "Accord"]),
    "5FN": ("HONDA", "HONDA MANUFACTURING OF ALABAMA, LLC", ["Odyssey", "Pilot"]),
    "JHM": ("HONDA", "HONDA MOTOR CO., LTD", ["Fit", "Insight", "CR-V"]),
    "4T1": ("TOYOTA", "TOYOTA MOTOR MANUFACTURING, KENTUCKY, INC.", ["Camry", "Avalon"]),
    "5TD": ("TOYOTA", "TOYOTA MOTOR MANUFACTURING, INDIANA, INC.", ["Highlander", "Sienna"]),
    "5TF": ("TOYOTA", "TOYOTA MOTOR MANUFACTURING, TEXAS, INC.", ["Tundra", "Tacoma"]),
    "JTD": ("TOYOTA", "TOYOTA MOTOR CORPORATION", ["Prius", "Corolla"]),
    "2T3": ("TOYOTA", "TOYOTA MOTOR MANUFACTURING CANADA", ["RAV4"]),
    "1FT": ("FORD", "FORD MOTOR COMPANY, USA", ["F-150", "F-250", "Ranger"]),
    "1FM": ("FORD", "FORD MOTOR COMPANY, USA", ["Explorer", "Expedition", "Escape"]),
    "1FA": ("FORD", "FORD MOTOR COMPANY, USA", ["Mustang", "Fusion"]),
    "1GC": ("CHEVROLET", "GENERAL MOTORS LLC", ["Silverado 1500", "Colorado"]),
    "1GN": ("CHEVROLET", "GENERAL MOTORS LLC", ["Tahoe", "Suburban", "Equinox"]),
    "1G1": ("CHEVROLET", "GENERAL MOTORS LLC", ["Malibu", "Impala", "Volt"]),
    "3C6": ("RAM", "FCA US LLC", ["1500", "2500"]),
    "1C4": ("JEEP", "FCA US LLC", ["Wrangler", "Grand Cherokee"]),
    "WBA": ("BMW", "BMW AG", ["3 Series", "5 Series", "M3"]),
    "WDD": ("MERCEDES-BENZ", "MERCEDES-BENZ AG", ["C-Class", "E-Class"]),
    "5YJ": ("TESLA", "TESLA, INC.", ["Model 3", "Model Y"]),
    "JN1": ("NISSAN", "NISSAN MOTOR CO., LTD.", ["Altima", "Sentra", "Rogue"]),
    "JF2": ("SUBARU", "FUJI HEAVY INDUSTRIES U.S.A", ["Forester", "Outback", "Crosstrek"]),
}
_YEAR_CODES = "ABCDEFGHJKLMNPRSTVWXY123456789"

_MODEL_FACTS = {
    "F-150": ("Pickup", "Gasoline", "6", "4WD/4-Wheel Drive/4x4", "Automatic", "XLT"),
    "F-250": ("Pickup", "Diesel", "8", "4WD/4-Wheel Drive/4x4", "Automatic", "Lariat"),
    "Silverado 1500": ("Pickup", "Gasoline", "8", "4WD/4-Wheel Drive/4x4", "Automatic", "LT"),
    "1500": ("Pickup", "Gasoline", "8", "4WD/4-Wheel Drive/4x4", "Automatic", "Big Horn"),
    "Tundra": ("Pickup", "Gasoline", "8", "4WD/4-Wheel Drive/4x4", "Automatic", "SR5"),
    "Tacoma": ("Pickup", "Gasoline", "6", "4WD/4-Wheel Drive/4x4", "Automatic", "TRD Off-Road"),
    "Odyssey": ("Minivan", "Gasoline", "6", "FWD/Front-Wheel Drive", "Automatic", "EX-L"),
    "Sienna": ("Minivan", "Hybrid", "4", "FWD/Front-Wheel Drive", "Automatic", "XLE"),
    "Prius": ("Hatchback/Liftback/Notchback", "Gasoline", "4", "FWD/Front-Wheel Drive", "Automatic", ""),
    "Model 3": ("Sedan/Saloon", "Electric", "0", "RWD/Rear-Wheel Drive", "Automatic", "Long Range"),
    "Model Y": ("Sport Utility Vehicle (SUV)/Multi-Purpose Vehicle (MPV)", "Electric", "0",
                "AWD/All-Wheel Drive", "Automatic", ""),
    "Wrangler": ("Sport Utility Vehicle (SUV)/Multi-Purpose Vehicle (MPV)", "Gasoline", "6",
                 "4WD/4-Wheel Drive/4x4", "Manual", "Sport"),
}
_SUV = ("Sport Utility Vehicle (SUV)/Multi-Purpose Vehicle (MPV)", "Gasoline", "4",
        "AWD/All-Wheel Drive", "Automatic", "")
_SEDAN = ("Sedan/Saloon", "Gasoline", "4", "FWD/Front-Wheel Drive", "Automatic", "")
_SUV_MODELS = {"Pilot", "CR-V", "Highlander", "RAV4", "Explorer", "Expedition", "Escape", "Tahoe",
               "Suburban", "Equinox", "Grand Cherokee", "Rogue", "Forester", "Outback", "Crosstrek"}


def _digest(text):
    return int.from_bytes(hashlib.sha1(text.encode("utf-8")).digest()[:8], "big")


def decode_vin(vin):
    """Variables for a VIN, in the order the web service lists them."""
    v = vin.strip().upper()
    known = _WMI.get(v[:3]) if len(v) == 17 else None
    variables = []

    def add(name, value, vid):
        value = None if value in ("", None) else value
        variables.append({"Value": value, "ValueId": None if value in (None, "") else str(vid),
                          "Variable": name, "VariableId": vid})

    if not known:
        error = "11" if len(v) != 17 else "7"
        text = ("11 - Incorrect Model Year, decoded data may not be accurate"
                if error == "11" else "7 - Manufacturer is not registered with NHTSA for sale or importation in the U.S.")
        add("Error Code", error, 143)
        add("Error Text", text, 191)
        for name, vid in (("Make", 26), ("Manufacturer Name", 27), ("Model", 28), ("Model Year", 29),
                          ("Series", 34), ("Trim", 38), ("Body Class", 5), ("Drive Type", 15),
                          ("Engine Number of Cylinders", 9), ("Fuel Type - Primary", 24),
                          ("Transmission Style", 37)):
            add(name, None, vid)
        return variables

    make, manufacturer, models = known
    model = models[_digest(v[3:8]) % len(models)]
    code = v[9]
    year = None
    if code in _YEAR_CODES:
        # position 7 tells the two 30-year cycles apart
        year = (2010 if v[6].isalpha() else 1980) + _YEAR_CODES.index(code)
    facts = _MODEL_FACTS.get(model) or (_SUV if model in _SUV_MODELS else _SEDAN)
    body, fuel, cylinders, drive, transmission, trim = facts
    add("Error Code", "0", 143)
    add("Error Text", "0 - VIN decoded clean. Check Digit (9th position) is correct", 191)
    add("Make", make, 26)
    add("Manufacturer Name", manufacturer, 27)
    add("Model", model, 28)
    add("Model Year", str(year) if year else "", 29)
    add("Series", trim or "Not Applicable", 34)
    add("Trim", trim, 38)
    add("Body Class", body, 5)
    add("Doors", "4", 14)
    add("Drive Type", drive, 15)
    add("Engine Number of Cylinders", cylinders, 9)
    add("Fuel Type - Primary", fuel, 24)
    add("Transmission Style", transmission, 37)
    add("Plant Country", "UNITED STATES (USA)" if v[0] in "145" else "JAPAN", 75)
    return variables


# The batch operation's flat keys (as the public service names them) per variable.
_BATCH_KEYS = {"Error Code": "ErrorCode", "Error Text": "ErrorText", "Make": "Make",
               "Manufacturer Name": "Manufacturer", "Model": "Model", "Model Year": "ModelYear",
               "Series": "Series", "Trim": "Trim", "Body Class": "BodyClass", "Doors": "Doors",
               "Drive Type": "DriveType", "Engine Number of Cylinders": "EngineCylinders",
               "Fuel Type - Primary": "FuelTypePrimary", "Transmission Style": "TransmissionStyle",
               "Plant Country": "PlantCountry"}


def decode_batch(form_body):
    """DecodeVINValuesBatch: data=VIN[,year];VIN[,year]... -> one flat object per VIN."""
    fields = urllib.parse.parse_qs(form_body.decode("utf-8", errors="replace"), keep_blank_values=True)
    data = (fields.get("data") or [""])[0]
    results = []
    for item in data.split(";"):
        item = item.strip()
        if not item:
            continue
        vin, _, year = item.partition(",")
        flat = {key: "" for key in _BATCH_KEYS.values()}
        for var in decode_vin(vin.strip()):
            key = _BATCH_KEYS.get(var["Variable"])
            if key:
                flat[key] = var["Value"] or ""
        flat["VIN"] = vin.strip()
        results.append(flat)
    return results


@served("nhtsa")
async def nhtsa_handler(request, body, knob, entry):
    parts = [p for p in request.path.split("/") if p]
    if len(parts) < 2:
        return json_response({"Message": "Not found"}, status=404)
    if parts[-1].lower() == "decodevinvaluesbatch":
        if request.method != "POST":
            return json_response({"Message": "POST a form with format and data"}, status=405)
        results = decode_batch(body)
        return json_response({"Count": len(results), "Message": "Results returned successfully",
                              "SearchCriteria": "", "Results": results})
    vin = parts[-1]
    op = parts[-2].lower()
    variables = decode_vin(vin)
    criteria = f"VIN:{vin}"
    if op == "decodevinvalues":
        flat = {}
        for var in variables:
            flat[var["Variable"].replace(" ", "").replace("-", "")] = var["Value"] or ""
        flat["VIN"] = vin
        return json_response({"Count": 1, "Message": "Results returned successfully. NOTE: Any missing decoded values should be interpreted as NHTSA does not have data on the specific variable. Missing value should NOT be interpreted as an indication that a feature or technology is unavailable for a vehicle.",
                              "SearchCriteria": criteria, "Results": [flat]})
    return json_response({"Count": len(variables),
                          "Message": "Results returned successfully. NOTE: Any missing decoded values should be interpreted as NHTSA does not have data on the specific variable. Missing value should NOT be interpreted as an indication that a feature or technology is unavailable for a vehicle.",
                          "SearchCriteria": criteria, "Results": variables})


# --------------------------------------------------------------------------
# Gemini
# --------------------------------------------------------------------------

def _google_error(status, message, reason):
    return json_response({"error": {"code": status, "message": message, "status": reason}}, status=status)


def _gemini_text(content):
    if not isinstance(content, dict) or not isinstance(content.get("parts"), list):
        return None
    texts = [p.get("text") for p in content["parts"] if isinstance(p, dict) and isinstance(p.get("text"), str)]
    if not texts:
        return None
    return "".join(texts)


def _gemini_dim(req, knob):
    dim = req.get("outputDimensionality") if isinstance(req, dict) else None
    if isinstance(dim, int) and 1 <= dim <= 3072:
        return dim
    return DEFAULT_DIM


@served("gemini")
async def gemini_handler(request, body, knob, entry):
    cfg = request.app["cfg"]
    key = request.query.get("key") or request.headers.get("x-goog-api-key", "")
    if not key:
        return _google_error(403, "Method doesn't allow unregistered callers (callers without established identity). Please use API Key or other form of API consumer identity to call this API.", "PERMISSION_DENIED")
    if key != cfg["gemini_api_key"]:
        return _google_error(400, "API key not valid. Please pass a valid API key.", "INVALID_ARGUMENT")
    tail = request.match_info.get("tail", "")
    if request.method != "POST" or ":" not in tail:
        return _google_error(404, f"Method not found: {tail}", "NOT_FOUND")
    model_path, _, method = tail.rpartition(":")
    try:
        doc = json.loads(body) if body else None
    except ValueError:
        doc = None
    if not isinstance(doc, dict):
        return _google_error(400, "Invalid JSON payload received.", "INVALID_ARGUMENT")
    if method == "embedContent":
        text = _gemini_text(doc.get("content"))
        if text is None or not text.strip():
            return _google_error(400, "* EmbedContentRequest.content: contents must not be empty\n", "INVALID_ARGUMENT")
        task = doc.get("taskType")
        if task is not None and task not in ("RETRIEVAL_QUERY", "RETRIEVAL_DOCUMENT", "SEMANTIC_SIMILARITY",
                                             "CLASSIFICATION", "CLUSTERING", "QUESTION_ANSWERING",
                                             "FACT_VERIFICATION", "CODE_RETRIEVAL_QUERY", "TASK_TYPE_UNSPECIFIED"):
            return _google_error(400, f"Invalid value at 'task_type' ({task})", "INVALID_ARGUMENT")
        return json_response({"embedding": {"values": embed_text(text, _gemini_dim(doc, knob))}})
    if method == "batchEmbedContents":
        reqs = doc.get("requests")
        if not isinstance(reqs, list) or not reqs:
            return _google_error(400, "* BatchEmbedContentsRequest.requests: must not be empty\n", "INVALID_ARGUMENT")
        out = []
        for r in reqs:
            text = _gemini_text(r.get("content") if isinstance(r, dict) else None)
            if text is None or not text.strip():
                return _google_error(400, "* BatchEmbedContentsRequest.requests[].content: contents must not be empty\n", "INVALID_ARGUMENT")
            out.append({"values": embed_text(text, _gemini_dim(r, knob))})
        return json_response({"embeddings": out})
    return _google_error(404, f"Method not found: {method}", "NOT_FOUND")


# --------------------------------------------------------------------------
# OpenAI embeddings
# --------------------------------------------------------------------------

def _openai_error(status, message, etype="invalid_request_error", code=None, param=None):
    return json_response({"error": {"message": message, "type": etype, "param": param, "code": code}}, status=status)


@served("openai")
async def openai_handler(request, body, knob, entry):
    cfg = request.app["cfg"]
    auth = request.headers.get("Authorization", "")
    if not auth.startswith("Bearer ") or not auth[7:].strip():
        return _openai_error(401, "You didn't provide an API key. You need to provide your API key in an Authorization header using Bearer auth (i.e. Authorization: Bearer YOUR_KEY).")
    if auth[7:].strip() != cfg["openai_api_key"]:
        return _openai_error(401, "Incorrect API key provided.", code="invalid_api_key")
    if request.method != "POST" or request.match_info.get("tail") != "v1/embeddings":
        return _openai_error(404, f"Invalid URL ({request.method} {request.path})")
    try:
        doc = json.loads(body) if body else None
    except ValueError:
        doc = None
    if not isinstance(doc, dict):
        return _openai_error(400, "We could not parse the JSON body of your request.")
    inputs = doc.get("input")
    if isinstance(inputs, str):
        inputs = [inputs]
    if not isinstance(inputs, list) or not inputs or not all(isinstance(t, str) and t for t in inputs):
        return _openai_error(400, "'$.input' is invalid. Please check the API reference: https://platform.openai.com/docs/api-reference.")
    if not isinstance(doc.get("model"), str) or not doc["model"]:
        return _openai_error(400, "you must provide a model parameter")
    dim = doc.get("dimensions", 1536)
    if not isinstance(dim, int) or isinstance(dim, bool) or not 1 <= dim <= 3072:
        return _openai_error(400, "Invalid value for 'dimensions'", param="dimensions")
    data = [{"object": "embedding", "index": i, "embedding": embed_text(t, dim)} for i, t in enumerate(inputs)]
    if knob and knob.get("reverse"):
        data.reverse()
    tokens = sum(len(t.split()) for t in inputs)
    return json_response({"object": "list", "data": data, "model": doc["model"],
                          "usage": {"prompt_tokens": tokens, "total_tokens": tokens}})


# --------------------------------------------------------------------------
# OpenRouter
# --------------------------------------------------------------------------

MODELS = [
    {"id": "openai/gpt-4o-mini", "name": "OpenAI: GPT-4o-mini", "context_length": 128000,
     "pricing": {"prompt": "0.00000015", "completion": "0.0000006"}},
    {"id": "anthropic/claude-3.5-haiku", "name": "Anthropic: Claude 3.5 Haiku", "context_length": 200000,
     "pricing": {"prompt": "0.0000008", "completion": "0.000004"}},
    {"id": "google/gemini-2.0-flash-001", "name": "Google: Gemini 2.0 Flash", "context_length": 1000000,
     "pricing": {"prompt": "0.0000001", "completion": "0.0000004"}},
]


def _or_error(status, message):
    return json_response({"error": {"message": message, "code": status}}, status=status)


def _reply_text(doc, chat):
    if chat:
        msgs = doc.get("messages")
        last = ""
        if isinstance(msgs, list):
            for m in msgs:
                if isinstance(m, dict) and m.get("role") == "user" and isinstance(m.get("content"), str):
                    last = m["content"]
        prompt = last
    else:
        prompt = doc.get("prompt") if isinstance(doc.get("prompt"), str) else ""
    return f"Devstack reply to: {prompt[:200]}".strip()


def _gen_id(body):
    return "gen-" + hashlib.sha1(body or b"").hexdigest()[:20]


@served("openrouter")
async def openrouter_handler(request, body, knob, entry):
    cfg = request.app["cfg"]
    tail = request.match_info.get("tail", "")
    auth = request.headers.get("Authorization", "")
    if not auth.startswith("Bearer ") or auth[7:].strip() != cfg["openrouter_api_key"]:
        return _or_error(401, "No auth credentials found" if not auth else "User not found.")
    if tail == "models":
        if request.method != "GET":
            return _or_error(405, "Method not allowed")
        return json_response({"data": MODELS})
    if tail not in ("chat/completions", "completions"):
        return _or_error(404, "Not Found")
    if request.method != "POST":
        return _or_error(405, "Method not allowed")
    try:
        doc = json.loads(body) if body else None
    except ValueError:
        doc = None
    if not isinstance(doc, dict):
        return _or_error(400, "Invalid JSON body")
    chat = tail == "chat/completions"
    if chat and not isinstance(doc.get("messages"), list):
        return _or_error(400, "Input required: specify \"prompt\" or \"messages\"")
    model = doc.get("model") if isinstance(doc.get("model"), str) and doc.get("model") else MODELS[0]["id"]
    text = _reply_text(doc, chat)
    gen_id = _gen_id(body)
    created = int(time.time())
    words = text.split(" ")
    if knob and knob.get("events"):
        words = [f"chunk-{i + 1}" for i in range(knob["events"])]
        text = " ".join(words)
    usage = {"prompt_tokens": max(1, len(body) // 4), "completion_tokens": len(words),
             "total_tokens": max(1, len(body) // 4) + len(words)}
    # Spend as OpenRouter reports it: the model's prices (the first model's for
    # unknown ids) times the tokens.
    price = next((m["pricing"] for m in MODELS if m["id"] == model), MODELS[0]["pricing"])
    usage["cost"] = round(usage["prompt_tokens"] * float(price["prompt"])
                          + usage["completion_tokens"] * float(price["completion"]), 12)
    # A stream reports usage only when asked, in one more event with no choices.
    asked = (isinstance(doc.get("usage"), dict) and doc["usage"].get("include") is True) or \
        (isinstance(doc.get("stream_options"), dict) and doc["stream_options"].get("include_usage") is True)
    if doc.get("stream") is not True:
        if chat:
            choice = {"index": 0, "message": {"role": "assistant", "content": text}, "finish_reason": "stop"}
            obj = "chat.completion"
        else:
            choice = {"index": 0, "text": text, "finish_reason": "stop"}
            obj = "text_completion"
        return json_response({"id": gen_id, "provider": "Devstack", "model": model, "object": obj,
                              "created": created, "choices": [choice], "usage": usage},
                             headers={"X-Request-Id": gen_id})

    resp = web.StreamResponse(status=200)
    resp.headers["Content-Type"] = "text/event-stream"
    resp.headers["Cache-Control"] = "no-cache"
    resp.headers["X-Request-Id"] = gen_id
    resp.headers.update(knob_headers(knob))
    delay = (knob or {}).get("event_delay_ms", 0) / 1000.0
    close_after = (knob or {}).get("close_after_events")
    await resp.prepare(request)
    entry["events_sent"] = 0

    def chunk(delta, finish=None):
        if chat:
            choice = {"index": 0, "delta": delta, "finish_reason": finish}
            obj = "chat.completion.chunk"
        else:
            choice = {"index": 0, "text": delta.get("content", ""), "finish_reason": finish}
            obj = "text_completion"
        d = {"id": gen_id, "provider": "Devstack", "model": model, "object": obj, "created": created,
             "choices": [choice]}
        return ("data: " + json.dumps(d, separators=(",", ":")) + "\n\n").encode()

    def usage_event():
        d = {"id": gen_id, "provider": "Devstack", "model": model,
             "object": "chat.completion.chunk" if chat else "text_completion", "created": created,
             "choices": [], "usage": usage}
        return ("data: " + json.dumps(d, separators=(",", ":")) + "\n\n").encode()

    events = [b": OPENROUTER PROCESSING\n\n"]
    for i, w in enumerate(words):
        delta = {"role": "assistant", "content": w + (" " if i + 1 < len(words) else "")} if i == 0 else \
            {"content": w + (" " if i + 1 < len(words) else "")}
        events.append(chunk(delta))
    events.append(chunk({}, finish="stop"))
    if asked:
        events.append(usage_event())
    events.append(b"data: [DONE]\n\n")
    bulk = (knob or {}).get("bulk_bytes")
    if bulk:
        # One shared 64 KiB event, repeated: the fake's own memory stays small.
        piece = b"data: " + b"x" * (65536 - 8) + b"\n\n"
        events = [events[0]] + [piece] * -(-bulk // len(piece)) + [events[-1]]
    try:
        for i, ev in enumerate(events):
            if close_after is not None and entry["events_sent"] >= close_after:
                entry["closed_mid_stream"] = True
                request.transport.abort()
                return resp
            if i and delay:
                await asyncio.sleep(delay)
            await resp.write(ev)
            entry["events_sent"] += 1
        await resp.write_eof()
    except ConnectionResetError:
        # the client went away; that is what some tests want to observe
        entry["client_disconnected"] = True
        return resp
    entry["completed"] = True
    return resp


def add_routes(app):
    app.router.add_route("*", "/nhtsa/{tail:.*}", nhtsa_handler)
    app.router.add_route("*", "/gemini/{tail:.*}", gemini_handler)
    app.router.add_route("*", "/openai/{tail:.*}", openai_handler)
    app.router.add_route("*", "/openrouter/api/v1/{tail:.*}", openrouter_handler)
