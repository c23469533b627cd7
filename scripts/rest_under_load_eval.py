#!/usr/bin/env python3
"""Judges one session_replay output folder against its sequence's ground truth.

usage: rest_under_load_eval.py SEQUENCE_FOLDER OUTPUT_FOLDER

A folder without groundtruth.csv (a EuRoC recording) is judged against the groundtruth.tum that
the replay wrote beside its trajectory.

Prints one line of key=value: the tracking fraction and ATE of summary.txt; over the rest at the
start (until the true device has moved 1 cm from where it started; the whole run when it never
does) the largest distance of a reported pose from the first reported one and the farthest hit;
after the best rigid alignment over the whole run, the largest error of a tracked pose.
"""
import bisect
import math
import sys

REST_RADIUS_M = 0.01


def number(x):
    try:
        return float(x)
    except ValueError:
        return x  # an enumeration's name


def rows(path):
    out = []
    with open(path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith('#'):
                continue
            out.append([number(x) for x in line.replace(',', ' ').split()])
    return out


def summary(path):
    values = {}
    with open(path) as f:
        for line in f:
            if ':' in line:
                k, v = line.split(':', 1)
                values[k.strip()] = v.strip()
    return values


def jacobi_max_eigenvector(m):
    """Eigenvector of the largest eigenvalue of a symmetric 4x4 matrix (cyclic Jacobi)."""
    a = [row[:] for row in m]
    v = [[1.0 if i == j else 0.0 for j in range(4)] for i in range(4)]
    for _ in range(100):
        off = sum(a[i][j] ** 2 for i in range(4) for j in range(4) if i != j)
        if off < 1e-24:
            break
        for p in range(4):
            for q in range(p + 1, 4):
                if abs(a[p][q]) < 1e-300:
                    continue
                theta = (a[q][q] - a[p][p]) / (2 * a[p][q])
                t = (1 if theta >= 0 else -1) / (abs(theta) + math.sqrt(theta * theta + 1))
                c = 1 / math.sqrt(t * t + 1)
                s = t * c
                for k in range(4):
                    akp, akq = a[k][p], a[k][q]
                    a[k][p], a[k][q] = c * akp - s * akq, s * akp + c * akq
                for k in range(4):
                    apk, aqk = a[p][k], a[q][k]
                    a[p][k], a[q][k] = c * apk - s * aqk, s * apk + c * aqk
                for k in range(4):
                    vkp, vkq = v[k][p], v[k][q]
                    v[k][p], v[k][q] = c * vkp - s * vkq, s * vkp + c * vkq
    best = max(range(4), key=lambda i: a[i][i])
    return [v[k][best] for k in range(4)]


def align(est, truth):
    """Rotation matrix and translation with R*est + t closest to truth (Horn)."""
    n = len(est)
    ce = [sum(p[i] for p in est) / n for i in range(3)]
    ct = [sum(p[i] for p in truth) / n for i in range(3)]
    s = [[0.0] * 3 for _ in range(3)]
    for e, g in zip(est, truth):
        for i in range(3):
            for j in range(3):
                s[i][j] += (e[i] - ce[i]) * (g[j] - ct[j])
    sxx, sxy, sxz = s[0]
    syx, syy, syz = s[1]
    szx, szy, szz = s[2]
    n4 = [[sxx + syy + szz, syz - szy, szx - sxz, sxy - syx],
          [syz - szy, sxx - syy - szz, sxy + syx, szx + sxz],
          [szx - sxz, sxy + syx, -sxx + syy - szz, syz + szy],
          [sxy - syx, szx + sxz, syz + szy, -sxx - syy + szz]]
    w, x, y, z = jacobi_max_eigenvector(n4)
    r = [[w * w + x * x - y * y - z * z, 2 * (x * y - w * z), 2 * (x * z + w * y)],
         [2 * (x * y + w * z), w * w - x * x + y * y - z * z, 2 * (y * z - w * x)],
         [2 * (x * z - w * y), 2 * (y * z + w * x), w * w - x * x - y * y + z * z]]
    t = [ct[i] - sum(r[i][j] * ce[j] for j in range(3)) for i in range(3)]
    return r, t


def main():
    seq, out = sys.argv[1], sys.argv[2]
    s = summary(out + '/summary.txt')
    # The outputs' times count from the sequence's first frame.
    start = int(s.get('sequence_start_ns', '0')) * 1e-9
    try:
        gt = rows(seq + '/groundtruth.csv')
        gt_t = [g[0] * 1e-9 for g in gt]
    except FileNotFoundError:
        gt = rows(out + '/groundtruth.tum')
        gt_t = [g[0] + start for g in gt]
    p0 = gt[0][1:4]
    rest_end = gt_t[-1] + 1.0
    for g, t in zip(gt, gt_t):
        if math.dist(g[1:4], p0) > REST_RADIUS_M:
            rest_end = t
            break

    def truth_at(t):
        i = min(max(bisect.bisect_left(gt_t, t), 1), len(gt) - 1)
        a, b = gt[i - 1], gt[i]
        f = 0.0 if gt_t[i] == gt_t[i - 1] else (t - gt_t[i - 1]) / (gt_t[i] - gt_t[i - 1])
        f = min(max(f, 0.0), 1.0)
        return [a[k] + f * (b[k] - a[k]) for k in range(1, 4)]

    traj = [[p[0] + start] + p[1:] for p in rows(out + '/trajectory.tum')]
    rest_poses = [p for p in traj if p[0] < rest_end]
    rest_drift = max((math.dist(p[1:4], rest_poses[0][1:4]) for p in rest_poses), default=0.0)
    hits = [[h[0] + start] + h[1:] for h in rows(out + '/hits.csv')]
    rest_hit = 0.0
    for h in hits:
        if h[0] < rest_end:
            for k in range(3, len(h), 9):
                rest_hit = max(rest_hit, h[k])
    max_error = float('nan')
    if len(traj) >= 3:
        est = [p[1:4] for p in traj]
        truth = [truth_at(p[0]) for p in traj]
        r, t = align(est, truth)
        max_error = max(
            math.dist([sum(r[i][j] * e[j] for j in range(3)) + t[i] for i in range(3)], g)
            for e, g in zip(est, truth))
    print('tracking=%s first=%s resets=%s ate=%s rest_s=%.2f rest_poses=%d rest_drift=%.4f '
          'rest_hit=%.2f max_err=%.3f frames=%s' % (
              s.get('tracking_fraction', '?'), s.get('time_to_first_tracking_s', '?'),
              s.get('resets', '?'), s.get('ate_rmse_m', '?'),
              min(rest_end, gt_t[-1]) - gt_t[0], len(rest_poses), rest_drift, rest_hit,
              max_error, s.get('frames', '?')))


if __name__ == '__main__':
    main()
