import struct, random
W, H = 300, 4
random.seed(5)
rows = []
for y in range(H):
    row = []
    for x in range(W):
        if y == 0:   p = (x / 299 * 3.0, 0.5, 1.0 - x / 299)             # smooth ramps
        elif y == 1: p = (0.25, 0.25, 0.25) if x < 200 else (0.0, 0.0, 0.0)  # runs, black
        elif y == 2: p = (random.random(), random.random() * 4, random.random() * 0.01)  # noise
        else:        p = (60.0, 45.0, 30.0) if 100 <= x < 140 else (x % 7 / 6.0, 0.1, 2.0)  # bright
        row.append(p)
    rows.append(row)
def write(path, scale):
    with open(path, 'wb') as f:
        f.write(b'PF\n%d %d\n-1.0\n' % (W, H))
        for row in reversed(rows):  # PFM stores the bottom row first
            for p in row:
                f.write(struct.pack('<3f', *(c * scale for c in p)))
write('source.pfm', 1.0)
write('source-low.pfm', 1.0 / 64)
