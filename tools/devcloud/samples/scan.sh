#!/bin/sh
# Scan: write what was found, as JSON, to the file that the broker names in
# BROKER_INJECTED_SCAN_OUTPUT_PATH. A later upload request sends that file to the service.
cat >"$BROKER_INJECTED_SCAN_OUTPUT_PATH" <<JSON
{"host":"$(uname -n)","accounts":[{"name":"demo-user","enabled":true},{"name":"backup","enabled":false}]}
JSON
echo "2 accounts found"
