#!/usr/bin/python3
"""The cloud service's own MQTT client in tests: paho, not the broker's library, so that the
broker's client and codec are checked against an independent implementation.

Usage: service_client.py HOST PORT CAFILE CLIENT_ID TOPIC_FILTER

Reads one JSON command per line on stdin and writes one JSON event per line on stdout:
  {"op": "publish", "id": N, "topic": T, "payload": BASE64, "qos": 0|1, "expiry": SECONDS|null,
   "retain": B}
events:
  {"ev": "connected"} / {"ev": "disconnected"} / {"ev": "subscribed"}
  {"ev": "published", "id": N}                      once the PUBACK is in (at once for QoS 0)
  {"ev": "publish_failed", "id": N, "error": TEXT}
  {"ev": "message", "topic": T, "payload": BASE64, "qos": Q, "retain": B, "properties": {...}}
The session is persistent (clean start off) and subscribed again on every connection, so a
broker restart with persistence loses nothing addressed to it. End of input ends the program.
"""

import base64
import json
import sys
import threading

import paho.mqtt.client as mqtt
from paho.mqtt.packettypes import PacketTypes
from paho.mqtt.properties import Properties

SESSION_EXPIRY_SECONDS = 3600
KEEP_ALIVE_SECONDS = 30

host, port, cafile, client_id, topic_filter = sys.argv[1:6]

out_lock = threading.Lock()


def emit(event):
    with out_lock:
        sys.stdout.write(json.dumps(event) + "\n")
        sys.stdout.flush()


# Publishes waiting for their PUBACK: paho's message id -> our command id. A PUBACK may come in
# before publish() has returned, so early acknowledgements are kept until they are matched.
pending_lock = threading.Lock()
pending = {}
early_acks = set()


def on_connect(client, userdata, flags, reason_code, properties):
    if reason_code == 0:
        emit({"ev": "connected"})
        client.subscribe(topic_filter, qos=1)
    else:
        emit({"ev": "connect_failed", "reason": str(reason_code)})


def on_subscribe(client, userdata, mid, reason_codes, properties):
    emit({"ev": "subscribed", "codes": [int(c.value) for c in reason_codes]})


def on_disconnect(client, userdata, reason_code, properties=None):
    emit({"ev": "disconnected"})


def on_publish(client, userdata, mid):
    with pending_lock:
        command_id = pending.pop(mid, None)
        if command_id is None:
            early_acks.add(mid)
            return
    emit({"ev": "published", "id": command_id})


def on_message(client, userdata, msg):
    props = msg.properties.json() if msg.properties is not None else {}
    emit({
        "ev": "message",
        "topic": msg.topic,
        "payload": base64.b64encode(msg.payload).decode("ascii"),
        "qos": msg.qos,
        "retain": bool(msg.retain),
        "properties": props,
    })


def publish(client, command):
    props = None
    if command.get("expiry") is not None:
        props = Properties(PacketTypes.PUBLISH)
        props.MessageExpiryInterval = int(command["expiry"])
    payload = base64.b64decode(command["payload"])
    qos = int(command.get("qos", 1))
    # Not under pending_lock: paho runs on_publish holding its own message lock, which publish()
    # takes too, so holding ours across publish() deadlocks against a PUBACK coming in. An
    # acknowledgement that comes first waits in early_acks.
    retain = bool(command.get("retain", False))
    info = client.publish(command["topic"], payload, qos=qos, retain=retain, properties=props)
    with pending_lock:
        if info.rc not in (mqtt.MQTT_ERR_SUCCESS, mqtt.MQTT_ERR_NO_CONN):
            emit({"ev": "publish_failed", "id": command["id"], "error": mqtt.error_string(info.rc)})
            return
        # QoS 0 has no acknowledgement; NO_CONN leaves a QoS 1 message queued for the reconnection.
        if qos == 0 or info.mid in early_acks:
            early_acks.discard(info.mid)
            emit({"ev": "published", "id": command["id"]})
            return
        pending[info.mid] = command["id"]


def main():
    client = mqtt.Client(client_id=client_id, protocol=mqtt.MQTTv5)
    client.tls_set(ca_certs=cafile)
    client.reconnect_delay_set(min_delay=1, max_delay=1)
    client.on_connect = on_connect
    client.on_subscribe = on_subscribe
    client.on_disconnect = on_disconnect
    client.on_publish = on_publish
    client.on_message = on_message
    connect_props = Properties(PacketTypes.CONNECT)
    connect_props.SessionExpiryInterval = SESSION_EXPIRY_SECONDS
    client.connect_async(host, int(port), keepalive=KEEP_ALIVE_SECONDS, clean_start=False,
                         properties=connect_props)
    client.loop_start()
    for line in sys.stdin:
        line = line.strip()
        if not line:
            continue
        command = json.loads(line)
        if command.get("op") == "publish":
            publish(client, command)
    client.disconnect()
    client.loop_stop()


if __name__ == "__main__":
    main()
