#!/bin/sh
# Checkout: whatever the script prints on standard output is the credential; the broker seals it
# for the service. ACCOUNT comes from the request's environment.
account="${ACCOUNT:-demo-user}"
if [ "$account" = "locked" ]; then
  # A non-zero exit fails the request; standard error becomes its error detail.
  echo "account $account is locked" >&2
  exit 3
fi
password=$(od -An -N12 -tx1 /dev/urandom | tr -d ' \n')
printf '{"username":"%s","password":"%s"}\n' "$account" "$password"
