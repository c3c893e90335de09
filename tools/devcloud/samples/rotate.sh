#!/bin/sh
# Rotate: set a new password and print it; it travels back sealed, like a checkout's credential.
# A new password chosen by the service arrives sealed for this broker (NEW_PASSWORD).
account="${ACCOUNT:-demo-user}"
password="${NEW_PASSWORD:-$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')}"
printf '{"username":"%s","password":"%s"}\n' "$account" "$password"
