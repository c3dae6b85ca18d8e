#!/usr/bin/python3
"""A WebSocket client for the terminal tests, on Debian's python3-websockets
(it shares no code with the backend's server).

Usage: terminal_client.py PLAN_JSON

The plan is {"sessions": [session, ...]}; the sessions run at the same time.
A session is {"url", "origin" (optional), "steps": [...]} and its steps are:
  {"text": "..."}          send a text frame
  {"json": {...}}          send the object as a text frame
  {"binary": "..."}        send the text's UTF-8 bytes as a binary frame
  {"big": N}               send N bytes as one binary frame
  {"expect": "..."}        read output until it holds the text after the end of
                           the previous match (bounded)
  {"expect_seq": N}        read output until "1\\r\\n2\\r\\n...N\\r\\n" is whole and
                           in order, sampling the resident memory of "pid"
  {"close": true}          close from the client side
  {"wait_close": true}     read until the server has closed
  {"signal": "name"} / {"await": "name"}   order steps across sessions
After the steps the session waits for the server's close (bounded) unless it
closed itself. Prints one JSON result per session: the HTTP status of a
refused upgrade, the close code and reason (with the reason's byte length),
the output (its head and its tail), the largest output frame and the failures seen.
"""

import asyncio
import json
import sys

import websockets
import websockets.exceptions

BOUND = 120  # seconds: generous on a busy machine; never a measured time


def rss_kb(pid):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


async def drain_until_closed(ws):
    try:
        while True:
            await ws.recv()
    except websockets.exceptions.ConnectionClosed:
        pass


async def run_session(session, events):
    result = {"status": 101, "code": None, "reason": None, "reason_bytes": None, "output": "",
              "max_frame": 0, "frames": 0, "failures": []}
    out = bytearray()
    pos = 0  # where the next "expect" starts looking
    kwargs = {"max_size": None, "open_timeout": BOUND, "close_timeout": BOUND, "ping_interval": None}
    if session.get("origin"):
        kwargs["origin"] = session["origin"]
    try:
        ws = await websockets.connect(session["url"], **kwargs)
    except websockets.exceptions.InvalidStatusCode as e:
        result["status"] = e.status_code
        return result

    async def read_frame(timeout):
        frame = await asyncio.wait_for(ws.recv(), timeout)
        if isinstance(frame, str):
            result["failures"].append("text frame from the server: " + frame[:200])
            frame = frame.encode()
        result["frames"] += 1
        result["max_frame"] = max(result["max_frame"], len(frame))
        out.extend(frame)

    closed_by_us = False
    try:
        for step in session.get("steps", []):
            if "text" in step:
                await ws.send(step["text"])
            elif "json" in step:
                await ws.send(json.dumps(step["json"]))
            elif "binary" in step:
                await ws.send(step["binary"].encode())
            elif "big" in step:
                await ws.send(b"x" * step["big"])
            elif "expect" in step:
                want = step["expect"].encode()
                while out.find(want, pos) < 0:
                    await read_frame(BOUND)
                pos = out.find(want, pos) + len(want)
            elif "expect_seq" in step:
                n = step["expect_seq"]
                want = b"".join(b"%d\r\n" % i for i in range(1, n + 1))
                pid = step.get("pid", 0)
                result["rss_start_kb"] = result["rss_max_kb"] = rss_kb(pid)
                next_sample = len(out)
                last = b"\n%d\r\n" % n
                # Only the tail is searched while reading; the whole sequence
                # once, at the end.
                while out.find(last, max(pos, len(out) - (1 << 16))) < 0:
                    await read_frame(BOUND)
                    if len(out) >= next_sample:
                        result["rss_max_kb"] = max(result["rss_max_kb"], rss_kb(pid))
                        next_sample = len(out) + (1 << 20)
                    if len(out) > pos + 2 * len(want) + (1 << 20):
                        break
                at = out.find(want, pos)
                if at < 0:
                    result["failures"].append("the sequence did not arrive whole and in order")
                else:
                    pos = at + len(want)
                result["bytes"] = len(out)
            elif "wait_close" in step:
                try:
                    while True:
                        await read_frame(BOUND)
                except websockets.exceptions.ConnectionClosed:
                    pass
                closed_by_us = True  # nothing more to wait for
            elif "close" in step:
                closed_by_us = True
                # Go on reading while closing, as a browser does: output
                # sent before the server saw the close must not stall it.
                drain = asyncio.ensure_future(drain_until_closed(ws))
                await ws.close()
                await drain
            elif "signal" in step:
                events[step["signal"]].set()
            elif "await" in step:
                await asyncio.wait_for(events[step["await"]].wait(), BOUND)
        if not closed_by_us:
            while True:
                await read_frame(BOUND)
    except websockets.exceptions.ConnectionClosed:
        pass
    except asyncio.TimeoutError:
        result["failures"].append("timed out; output so far: " + out[-400:].decode("utf-8", "replace"))
    if not closed_by_us:
        await ws.wait_closed()
    result["code"] = ws.close_code
    result["reason"] = ws.close_reason
    if ws.close_reason is not None:
        result["reason_bytes"] = len(ws.close_reason.encode())
    result["output"] = out[-65536:].decode("utf-8", "replace")
    result["head"] = out[:65536].decode("utf-8", "replace")
    return result


async def main(plan):
    events = {}
    for s in plan["sessions"]:
        for step in s.get("steps", []):
            for key in ("signal", "await"):
                if key in step:
                    events.setdefault(step[key], asyncio.Event())
    return await asyncio.gather(*(run_session(s, events) for s in plan["sessions"]))


if __name__ == "__main__":
    print(json.dumps(asyncio.run(main(json.loads(sys.argv[1])))))
