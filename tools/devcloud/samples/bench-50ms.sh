#!/bin/sh
# For halvern-devcloud bench throughput: a checkout that takes 50 ms.
sleep 0.05
echo ok
