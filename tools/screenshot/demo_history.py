#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""demo_history.py FILE [--seed N]: fills the history of calls FILE (made by
quendrix-web, so that its schema is the server's own) with a made-up day of
the demo system's eight nodes, for the picture of the page: callers come and
go all day, more in the evening, the sysop now and then on node 2. Every
call ends before now; the calls on the board when the server starts are the
server's own. Values are bound, never pasted into the SQL."""

import random
import sqlite3
import sys
import time

NAMES = [
    ("Alice Smith", "Springfield"), ("Bob Jones", "Oslo"), ("Carol King", "Bergen"),
    ("Dave Miller", "Tarnow"), ("Erin Walsh", "Cork"), ("Frank Moss", "Leeds"),
    ("Gina Rossi", "Turin"), ("Hugo Berg", "Malmo"), ("Ines Costa", "Porto"),
    ("Jan de Vries", "Utrecht"), ("Kim Larsen", "Aarhus"), ("Lorna Feldspar", "Tarnow"),
]
ACTIVITIES = ["Browsing", "Reading Messages", "Downloading", "Reading The News", "Chatting", "Playing A Door"]


def main():
    if len(sys.argv) < 2:
        print("usage: demo_history.py FILE [--seed N]", file=sys.stderr)
        return 2
    seed = int(sys.argv[3]) if len(sys.argv) >= 4 and sys.argv[2] == "--seed" else 12
    rng = random.Random(seed)
    now = int(time.time() * 1000)
    day = 24 * 3600 * 1000
    calls = []
    for node in range(2, 9):
        at = now - day
        while True:
            hour = time.localtime(at / 1000).tm_hour
            busy = 18 <= hour <= 23 or 12 <= hour <= 13
            at += rng.randint(5, 40 if busy else 150) * 60 * 1000
            length = rng.randint(4, 45) * 60 * 1000
            if at + length >= now - 5 * 60 * 1000:
                break
            sysop = node == 2 and rng.random() < 0.25
            name, city = ("", "") if sysop else rng.choice(NAMES)
            texts = ["Maintenance"] if sysop else rng.sample(ACTIVITIES, rng.randint(1, 4))
            calls.append((at, node, sysop, name, city, length, texts))
            at += length
    # Oldest first, as the server writes them: the ids grow with the time.
    calls.sort()
    db = sqlite3.connect(sys.argv[1])
    with db:
        db.execute("DELETE FROM activities")
        db.execute("DELETE FROM calls")
        for at, node, sysop, name, city, length, texts in calls:
            cursor = db.execute(
                "INSERT INTO calls(node, sysop, name, city, start_ms, end_ms, began, ended) "
                "VALUES(?, ?, ?, ?, ?, ?, 'seen', 'left')",
                (node, 1 if sysop else 0, name, city, at, at + length))
            seen = at
            for text in texts:
                db.execute("INSERT INTO activities(call_id, text, seen_ms) VALUES(?, ?, ?)",
                           (cursor.lastrowid, text, seen))
                seen += rng.randint(1, 5) * 60 * 1000
    db.close()
    return 0


if __name__ == "__main__":
    sys.exit(main())
