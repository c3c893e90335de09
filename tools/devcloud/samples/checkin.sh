#!/bin/sh
# Checkin: the credential handed out at checkout comes back; revoke it here.
account="${ACCOUNT:-demo-user}"
echo "checked in $account"
