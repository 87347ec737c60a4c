#!/bin/sh
# A converter that never finishes: it and a child of its own sleep; both write their ids first,
# so the test can see that neither outlives the time limit.
record="${VLPT_STANDIN_RECORD:?}"
sleep 600 &
echo "$! $$" > "$record.tmp" && mv "$record.tmp" "$record"
wait
