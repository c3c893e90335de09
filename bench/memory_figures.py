#!/usr/bin/python3
"""The broker's memory, records and answers under hostile input: the figures of the table "One
request cannot take the broker down" in docs/reliability.md.

Usage: memory_figures.py BUILD_DIR WORK_DIR [SCENARIO ...]

Starts the local cloud (halvern-devcloud up) in WORK_DIR and, for each scenario, a fresh broker
(its own log file, standard output to a file or a pipe), waits until it is subscribed and idle,
runs the scenario, and prints one line per scenario: resident memory when idle, at its peak
(sampled every 20 ms) and settled 10 s after the scenario ended, the records written to the log
file and to standard output, and the answers received. Loopback only; the run stops by itself.
Scenarios: stdout, stderr, bootstrap, garbage, stall, variables (all when none is named).
"""

import base64
import fcntl
import http.server
import json
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import threading
import time
import uuid

import paho.mqtt.client as mqtt
from cryptography.hazmat.primitives.ciphers.aead import AESGCM

SETTLE_SECONDS = 10
IDLE_SECONDS = 3
GIB = 1000 * 1000 * 1000
BOOTSTRAP_BODY_BYTES = 100 * 1000 * 1000
BOOTSTRAP_SECONDS = 40
GARBAGE_MESSAGES = 10000
STALL_SECONDS = 60
STALL_CHECKOUTS = 20
# Of each kind, so 5,000 in all: more would not fit into one MQTT message the broker accepts.
BAD_VARIABLES = 2500
BAD_VARIABLE_REQUESTS = 10

build, work = sys.argv[1], os.path.abspath(sys.argv[2])
chosen = sys.argv[3:] or ["stdout", "stderr", "bootstrap", "garbage", "stall", "variables"]
broker_exe = os.path.join(build, "halvern-broker")
devcloud_exe = os.path.join(build, "halvern-devcloud")
cloud_dir = os.path.join(work, "cloud")


def rss_kib(pid, field="VmRSS"):
    try:
        with open(f"/proc/{pid}/status") as status:
            for line in status:
                if line.startswith(field + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def lines_in(path):
    try:
        with open(path, "rb") as f:
            return sum(1 for _ in f)
    except OSError:
        return 0


def wait_for(condition, seconds, what):
    until = time.monotonic() + seconds
    while not condition():
        if time.monotonic() > until:
            raise RuntimeError("timed out waiting for " + what)
        time.sleep(0.05)


def seal(key_b64, plaintext):
    nonce = os.urandom(12)
    return base64.b64encode(nonce + AESGCM(base64.b64decode(key_b64)).encrypt(nonce, plaintext, None)).decode()


def open_sealed(key_b64, text):
    raw = base64.b64decode(text)
    return AESGCM(base64.b64decode(key_b64)).decrypt(raw[:12], raw[12:], None)


class Broker:
    """One broker run with its own configuration and log file."""

    def __init__(self, name, config_edit=None, stdout_pipe=False):
        self.dir = os.path.join(work, name)
        shutil.rmtree(self.dir, ignore_errors=True)
        os.makedirs(self.dir)
        self.log = os.path.join(self.dir, "logs", "halvern-broker.log")
        with open(os.path.join(cloud_dir, "broker-config.yml")) as f:
            config = f.read()
        config = re.sub(r"(\n    file: ).*", lambda m: m.group(1) + json.dumps(self.log), config)
        if config_edit:
            config = config_edit(config)
        self.config = os.path.join(self.dir, "broker-config.yml")
        with open(self.config, "w") as f:
            f.write(config)
        self.stdout_path = os.path.join(self.dir, "stdout.log")
        self.pipe_read = None
        if stdout_pipe:
            self.pipe_read, write = os.pipe()
            fcntl.fcntl(write, 1031, 4096)  # F_SETPIPE_SZ: a small pipe fills after a few records
            out = write
        else:
            out = open(self.stdout_path, "wb")
        env = dict(os.environ, HALVERN_BROKER_CONFIG=self.config)
        self.started = time.time()
        self.proc = subprocess.Popen([broker_exe, "run"], stdout=out, stderr=subprocess.STDOUT, env=env)
        if stdout_pipe:
            os.close(write)
        else:
            out.close()
        self.peak = 0
        self.sampling = True
        self.sampler = threading.Thread(target=self._sample, daemon=True)
        self.sampler.start()

    def _sample(self):
        while self.sampling:
            self.peak = max(self.peak, rss_kib(self.proc.pid))
            time.sleep(0.02)

    def wait_subscribed(self):
        latest = os.path.join(cloud_dir, "clients", "latest.json")
        wait_for(lambda: os.path.exists(latest) and os.path.getmtime(latest) >= self.started, 60, "bootstrap")
        wait_for(lambda: b"Subscribed" in open(self.log, "rb").read() or
                 b"Connection success" in open(self.log, "rb").read(), 30, "subscription")
        time.sleep(IDLE_SECONDS)
        self.idle = rss_kib(self.proc.pid)
        self.peak = self.idle

    def settle(self):
        time.sleep(SETTLE_SECONDS)
        self.settled = rss_kib(self.proc.pid)
        self.sampling = False
        self.hwm = rss_kib(self.proc.pid, "VmHWM")

    def stop(self):
        self.proc.send_signal(signal.SIGINT)
        try:
            self.proc.wait(60)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()

    def records(self):
        return lines_in(self.log), lines_in(self.stdout_path)


def client():
    with open(os.path.join(cloud_dir, "clients", "latest.json")) as f:
        return json.load(f)


def set_script(name, body):
    with open(os.path.join(cloud_dir, "scripts", name), "w") as f:
        f.write("#!/bin/sh\n" + body + "\n")


def send_checkout(*extra):
    started = time.monotonic()
    done = subprocess.run([devcloud_exe, "send", cloud_dir, "checkout", "--json", *extra], capture_output=True)
    try:
        answer = json.loads(done.stdout).get("response")
    except ValueError:
        answer = None
    return answer is not None, time.monotonic() - started, answer


def report(name, broker, answers, note=""):
    file_records, stdout_records = broker.records()
    print(f"{name:10} idle {broker.idle / 1024:7.1f} MiB  peak {broker.peak / 1024:7.1f} MiB "
          f"(+{(broker.peak - broker.idle) / 1024:.1f})  settled {broker.settled / 1024:7.1f} MiB "
          f"(+{(broker.settled - broker.idle) / 1024:.1f})  records file {file_records} stdout {stdout_records}"
          f"  answers {answers}  {note}", flush=True)


def scenario_output(name, script):
    original = open(os.path.join(cloud_dir, "scripts", "checkout.sh")).read()
    set_script("checkout.sh", script)
    broker = Broker(name)
    try:
        broker.wait_subscribed()
        ok, seconds, answer = send_checkout("--timeout", "120", "--expiry", "300", "--wait", "180")
        broker.settle()
        status = (answer or {}).get("status", "?")
        report(name, broker, 1 if ok else 0, f"status {status}, {seconds:.1f} s")
    finally:
        broker.stop()
        with open(os.path.join(cloud_dir, "scripts", "checkout.sh"), "w") as f:
            f.write(original)


class BigRefusal(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers.get("Content-Length", "0")))
        self.send_response(500)
        self.send_header("Content-Length", str(BOOTSTRAP_BODY_BYTES))
        self.end_headers()
        chunk = b"x" * (1 << 20)
        left = BOOTSTRAP_BODY_BYTES
        while left > 0:
            self.wfile.write(chunk[:left])
            left -= min(left, len(chunk))

    def log_message(self, *args):
        pass


def scenario_bootstrap():
    with open(os.path.join(cloud_dir, "devcloud.json")) as f:
        tenant = json.load(f)["tenant"]
    key, cert = os.path.join(work, "refusal.key"), os.path.join(work, "refusal.crt")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert,
                    "-days", "1", "-subj", "/CN=refusal", "-addext", f"subjectAltName=DNS:{tenant}.localhost"],
                   check=True, capture_output=True)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), BigRefusal)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    port = server.server_address[1]

    def edit(config):
        config = re.sub(r"(\n    port: ).*", lambda m: m.group(1) + str(port), config)
        return re.sub(r"(\n  ca_certificate_path: ).*", lambda m: m.group(1) + json.dumps(cert), config)

    broker = Broker("bootstrap", edit)
    broker.idle = 0
    try:
        time.sleep(1)
        broker.idle = rss_kib(broker.proc.pid)
        time.sleep(BOOTSTRAP_SECONDS)
        broker.settle()
        archives = os.path.join(os.path.dirname(broker.log), "archive")
        count = len(os.listdir(archives)) if os.path.isdir(archives) else 0
        size = os.path.getsize(broker.log)
        failures = open(broker.log, "rb").read().count(b"Broker bootstrap failed")
        report("bootstrap", broker, "-", f"{failures} failed bootstraps, log file {size} bytes, {count} archives")
    finally:
        broker.stop()
        server.shutdown()


def publish_all(topic, payloads):
    info = json.load(open(os.path.join(cloud_dir, "devcloud.json")))
    c = mqtt.Client(client_id="figures-" + uuid.uuid4().hex[:8], protocol=mqtt.MQTTv5)
    c.tls_set(ca_certs=info["ca_file"])
    c.max_inflight_messages_set(100)
    c.connect("127.0.0.1", info["mqtt_port"])
    c.loop_start()
    done = [c.publish(topic, p, qos=1) for p in payloads]
    for d in done:
        d.wait_for_publish(60)
    return c, info


def scenario_garbage():
    broker = Broker("garbage")
    try:
        broker.wait_subscribed()
        topic = client()["connection_info"]["request_topic"]
        c, _ = publish_all(topic, [os.urandom(1024) for _ in range(GARBAGE_MESSAGES)])
        c.loop_stop()
        c.disconnect()
        wait_for(lambda: open(broker.log, "rb").read().count(b"Error retrieving broker request") >= GARBAGE_MESSAGES,
                 300, "the garbage to be read")
        broker.settle()
        report("garbage", broker, 0, f"{GARBAGE_MESSAGES} payloads, none answerable")
    finally:
        broker.stop()


def scenario_stall():
    broker = Broker("stall", stdout_pipe=True)
    try:
        # Until subscribed standard output is read, as a terminal would be.
        reading = [True]
        received = [0]

        def reader():
            while True:
                if not reading[0]:
                    time.sleep(0.05)
                    continue
                data = os.read(broker.pipe_read, 65536)
                if not data:
                    return
                received[0] += data.count(b"\n")

        threading.Thread(target=reader, daemon=True).start()
        broker.wait_subscribed()
        reading[0] = False
        time.sleep(1)
        stall_until = time.monotonic() + STALL_SECONDS
        latencies = []
        while time.monotonic() < stall_until and len(latencies) < STALL_CHECKOUTS:
            ok, seconds, _ = send_checkout("--timeout", "10", "--expiry", "60", "--wait", "60")
            latencies.append(seconds if ok else float("inf"))
        time.sleep(max(0.0, stall_until - time.monotonic()))
        reading[0] = True
        broker.settle()
        dropped = open(broker.log, "rb").read().count(b"Log records dropped")
        file_records, _ = broker.records()
        print(f"stall      idle {broker.idle / 1024:7.1f} MiB  peak {broker.peak / 1024:7.1f} MiB  settled "
              f"{broker.settled / 1024:7.1f} MiB  records file {file_records} stdout {received[0]}  answers "
              f"{sum(1 for s in latencies if s != float('inf'))}/{len(latencies)} in at most {max(latencies):.2f} s"
              f" (median {sorted(latencies)[len(latencies) // 2]:.2f} s)  drop reports {dropped}", flush=True)
    finally:
        broker.stop()


def scenario_variables():
    broker = Broker("variables")
    try:
        broker.wait_subscribed()
        issued = client()
        info = issued["connection_info"]
        wrong_key = base64.b64encode(os.urandom(32)).decode()
        ids = []
        payloads = []
        for _ in range(BAD_VARIABLE_REQUESTS):
            message_id = str(uuid.uuid4())
            ids.append(message_id)
            request = {
                "messageId": message_id,
                "category": "permission",
                "permission": {"name": "admin", "resourceType": "demo", "action": "CHECKOUT", "timeout": 10},
                "environment": {f"P{i}": "!" for i in range(BAD_VARIABLES)},
                "encrypted_environment": {f"S{i}": seal(wrong_key, b"v") for i in range(BAD_VARIABLES)},
            }
            sealed = seal(issued["message_key"], json.dumps(request).encode())
            payloads.append(json.dumps({"ciphertext_payload": sealed}).encode())
        answers = set()
        lock = threading.Lock()

        def on_message(_c, _u, msg):
            try:
                envelope = json.loads(msg.payload)
                response = json.loads(open_sealed(issued["message_key"], envelope["ciphertext_payload"]))
                with lock:
                    answers.add(response["message_id"])
            except Exception:  # a response of another client or run
                pass

        c, _ = publish_all(info["request_topic"], [])
        c.on_message = on_message
        c.subscribe(info["respond_topic"], qos=1)
        time.sleep(1)
        for p in payloads:
            c.publish(info["request_topic"], p, qos=1).wait_for_publish(60)
        wait_for(lambda: len(answers) >= BAD_VARIABLE_REQUESTS, 120, "the answers")
        c.loop_stop()
        c.disconnect()
        broker.settle()
        report("variables", broker, len(answers),
               f"{BAD_VARIABLE_REQUESTS} requests of {BAD_VARIABLES} undecodable and {BAD_VARIABLES} unopenable variables")
    finally:
        broker.stop()


def main():
    os.makedirs(work, exist_ok=True)
    cloud = subprocess.Popen([devcloud_exe, "up", cloud_dir], stdout=open(os.path.join(work, "devcloud.out"), "wb"),
                             stderr=subprocess.STDOUT, start_new_session=True)
    try:
        wait_for(lambda: os.path.exists(os.path.join(cloud_dir, "devcloud.json")), 60, "the local cloud")
        for name in chosen:
            if name == "stdout":
                scenario_output("stdout", f"head -c {GIB} /dev/zero")
            elif name == "stderr":
                scenario_output("stderr", f"head -c {GIB} /dev/zero >&2; exit 1")
            elif name == "bootstrap":
                scenario_bootstrap()
            elif name == "garbage":
                scenario_garbage()
            elif name == "stall":
                scenario_stall()
            elif name == "variables":
                scenario_variables()
            else:
                raise SystemExit("unknown scenario " + name)
    finally:
        cloud.send_signal(signal.SIGINT)
        cloud.wait(60)


if __name__ == "__main__":
    main()
