#!/bin/sh
# For halvern-devcloud bench: the least a checkout can do.
echo ok
