#!/bin/sh
# Verification: exit 0 when the credential works, non-zero with the reason on standard error
# when it does not. The credential arrives sealed for this broker (PASSWORD).
account="${ACCOUNT:-demo-user}"
if [ -z "$PASSWORD" ]; then
  echo "no PASSWORD to verify for $account" >&2
  exit 2
fi
if [ "$PASSWORD" = "expired" ]; then
  echo "the password of $account has expired" >&2
  exit 1
fi
echo "the password of $account works"
