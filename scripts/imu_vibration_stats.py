#!/usr/bin/env python3
"""Vibration statistics of an IMU file: per-sample norm of the accelerometer and gyroscope after a
first-order 1 Hz high-pass (the sample minus its 1 Hz low-pass); prints median and 90th percentile.

  scripts/imu_vibration_stats.py FILE [--skip_s 1]

FILE: a EuRoC imu0/data.csv (ns, gyro xyz, accel xyz) or a generated folder's imu.csv (same
columns). The first --skip_s seconds (the low-pass settling) are left out.
"""
import math
import sys


def percentile(values, q):
    v = sorted(values)
    if not v:
        return float("nan")
    k = (len(v) - 1) * q
    lo, hi = math.floor(k), math.ceil(k)
    return v[lo] + (v[hi] - v[lo]) * (k - lo)


def main(argv):
    if len(argv) < 2:
        print(__doc__, file=sys.stderr)
        return 2
    path = argv[1]
    skip_s = 1.0
    if len(argv) >= 4 and argv[2] == "--skip_s":
        skip_s = float(argv[3])
    rows = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line[0] == "#" or not (line[0].isdigit() or line[0] == "-"):
                continue
            parts = [float(x) for x in line.split(",")[:7]]
            rows.append(parts)
    rc = 1.0 / (2.0 * math.pi * 1.0)
    low = None
    t0 = rows[0][0] * 1e-9
    prev_t = None
    out = {"gyro": [], "accel": []}
    for r in rows:
        t = r[0] * 1e-9
        x = r[1:7]
        if low is None:
            low = list(x)
            prev_t = t
            continue
        dt = t - prev_t
        prev_t = t
        alpha = dt / (rc + dt)
        low = [alpha * a + (1 - alpha) * b for a, b in zip(x, low)]
        if t - t0 < skip_s:
            continue
        hp = [a - b for a, b in zip(x, low)]
        out["gyro"].append(math.sqrt(sum(v * v for v in hp[0:3])))
        out["accel"].append(math.sqrt(sum(v * v for v in hp[3:6])))
    for name, unit in (("accel", "m/s^2"), ("gyro", "rad/s")):
        v = out[name]
        print("%s high-passed norm (%s): median %.4f  p90 %.4f  (%d samples)" %
              (name, unit, percentile(v, 0.5), percentile(v, 0.9), len(v)))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
