#!/usr/bin/env python3
"""Draws the app's symbols as 24 x 24 SVG files in this folder.

Every symbol is black on transparent (the app tints it when it draws), in one style: strokes of
2 units with round caps and joins, filled variants with their inner marks cut out (even-odd
fill), so that a tinted symbol shows the background through its marks. Run it after changing a
drawing; the SVG files are what the build ships.
"""
import math
import os

HERE = os.path.dirname(os.path.abspath(__file__))
STROKE = 'fill="none" stroke="#000" stroke-width="{w}" stroke-linecap="round" stroke-linejoin="round"'


def f(v):
    s = f"{v:.2f}".rstrip("0").rstrip(".")
    return "0" if s in ("-0", "") else s


def pt(p):
    return f"{f(p[0])},{f(p[1])}"


def polygon(points):
    return "M" + " L".join(pt(p) for p in points) + " Z"


def circle_path(cx, cy, r, clockwise=True):
    sweep = 1 if clockwise else 0
    return (f"M{f(cx - r)},{f(cy)} A{f(r)},{f(r)} 0 1 {sweep} {f(cx + r)},{f(cy)} "
            f"A{f(r)},{f(r)} 0 1 {sweep} {f(cx - r)},{f(cy)} Z")


def polar(cx, cy, r, degrees):
    a = math.radians(degrees)
    return (cx + r * math.cos(a), cy + r * math.sin(a))


def thick_polyline(points, half):
    """The outline of a polyline drawn `half` units to each side, mitred joins, square ends."""
    def normal(a, b):
        dx, dy = b[0] - a[0], b[1] - a[1]
        length = math.hypot(dx, dy)
        return (-dy / length, dx / length), (dx / length, dy / length)

    left, right = [], []
    n = len(points)
    for i, p in enumerate(points):
        if i == 0:
            (nx, ny), (tx, ty) = normal(points[0], points[1])
            p = (p[0] - tx * half * 0.6, p[1] - ty * half * 0.6)
            left.append((p[0] + nx * half, p[1] + ny * half))
            right.append((p[0] - nx * half, p[1] - ny * half))
        elif i == n - 1:
            (nx, ny), (tx, ty) = normal(points[-2], points[-1])
            p = (p[0] + tx * half * 0.6, p[1] + ty * half * 0.6)
            left.append((p[0] + nx * half, p[1] + ny * half))
            right.append((p[0] - nx * half, p[1] - ny * half))
        else:
            (n1x, n1y), _ = normal(points[i - 1], p)
            (n2x, n2y), _ = normal(p, points[i + 1])
            mx, my = n1x + n2x, n1y + n2y
            ml = math.hypot(mx, my)
            mx, my = mx / ml, my / ml
            scale = half / (mx * n1x + my * n1y)
            left.append((p[0] + mx * scale, p[1] + my * scale))
            right.append((p[0] - mx * scale, p[1] - my * scale))
    return left + right[::-1]


def rounded_rect(x0, y0, x1, y1, r):
    return (f"M{f(x0 + r)},{f(y0)} H{f(x1 - r)} A{f(r)},{f(r)} 0 0 1 {f(x1)},{f(y0 + r)} "
            f"V{f(y1 - r)} A{f(r)},{f(r)} 0 0 1 {f(x1 - r)},{f(y1)} H{f(x0 + r)} "
            f"A{f(r)},{f(r)} 0 0 1 {f(x0)},{f(y1 - r)} V{f(y0 + r)} A{f(r)},{f(r)} 0 0 1 {f(x0 + r)},{f(y0)} Z")


def rounded_polygon(points, r):
    """A convex polygon with its corners rounded by quadratic curves."""
    out = []
    n = len(points)
    for i in range(n):
        prev, cur, nxt = points[i - 1], points[i], points[(i + 1) % n]

        def toward(a, b, d):
            dx, dy = b[0] - a[0], b[1] - a[1]
            length = math.hypot(dx, dy)
            return (a[0] + dx / length * d, a[1] + dy / length * d)

        a = toward(cur, prev, r)
        b = toward(cur, nxt, r)
        out.append(("M" if i == 0 else "L") + pt(a))
        out.append("Q" + pt(cur) + " " + pt(b))
    return " ".join(out) + " Z"


def arc(cx, cy, r, start, end):
    """An arc from `start` to `end` degrees, clockwise on screen."""
    a, b = polar(cx, cy, r, start), polar(cx, cy, r, end)
    large = 1 if (end - start) % 360 > 180 else 0
    return f"M{pt(a)} A{f(r)},{f(r)} 0 {large} 1 {pt(b)}"


def arrow_head(tip, direction_degrees, length=4.2, width=5.0):
    d = math.radians(direction_degrees)
    tx, ty = math.cos(d), math.sin(d)
    nx, ny = -ty, tx
    base = (tip[0] - tx * length, tip[1] - ty * length)
    return polygon([tip, (base[0] + nx * width / 2, base[1] + ny * width / 2),
                    (base[0] - nx * width / 2, base[1] - ny * width / 2)])


def svg(*elements):
    body = "\n  ".join(elements)
    return ('<svg xmlns="http://www.w3.org/2000/svg" width="24" height="24" viewBox="0 0 24 24">\n  '
            + body + "\n</svg>\n")


def stroked(d, width=2):
    return f'<path d="{d}" {STROKE.format(w=f(width))}/>'


def filled(d, evenodd=False):
    rule = ' fill-rule="evenodd"' if evenodd else ""
    return f'<path d="{d}" fill="#000"{rule}/>'


def dot(x, y, r):
    return f'<circle cx="{f(x)}" cy="{f(y)}" r="{f(r)}" fill="#000"/>'


def ring(x, y, r, width=2):
    return f'<circle cx="{f(x)}" cy="{f(y)}" r="{f(r)}" fill="none" stroke="#000" stroke-width="{f(width)}"/>'


def check(cx, cy, scale=1.0):
    return [(cx - 4.4 * scale, cy + 0.2 * scale), (cx - 1.3 * scale, cy + 3.3 * scale),
            (cx + 4.4 * scale, cy - 3.0 * scale)]


def cross(cx, cy, arm, half):
    """An X made of two bars, as one outline."""
    points = []
    for k in range(4):
        a = math.radians(45 + 90 * k)
        tx, ty = math.cos(a), math.sin(a)
        nx, ny = -ty, tx
        # Out along the arm, across its end, back to the inner corner.
        points.append((cx + tx * arm - nx * half, cy + ty * arm - ny * half))
        points.append((cx + tx * arm + nx * half, cy + ty * arm + ny * half))
        inner = half * math.sqrt(2)
        b = math.radians(90 + 90 * k)
        points.append((cx + math.cos(b) * inner, cy + math.sin(b) * inner))
    return points


def triangle_points():
    return [(12, 2.6), (22.2, 20.6), (1.8, 20.6)]


def gear_points(cx, cy, outer, inner, teeth=8):
    points = []
    step = 360 / teeth
    for i in range(teeth):
        c = -90 + i * step
        for angle, r in ((c - step * 0.32, inner), (c - step * 0.18, outer), (c + step * 0.18, outer),
                         (c + step * 0.32, inner)):
            points.append(polar(cx, cy, r, angle))
    return points


def box_open_top():
    return ("M8,9.5 H6.5 A2,2 0 0 0 4.5,11.5 V19 A2,2 0 0 0 6.5,21 H17.5 A2,2 0 0 0 19.5,19 "
            "V11.5 A2,2 0 0 0 17.5,9.5 H16")


def back_sheet():
    # The sheet behind another, drawn only where the front one leaves it visible.
    return "M8.5,7.5 V5 A2,2 0 0 1 10.5,3 H18 A2,2 0 0 1 20,5 V13.5 A2,2 0 0 1 18,15.5 H15.5"


SYMBOLS = {
    "arrow.clockwise": svg(stroked(arc(12, 13, 7.5, -30, 270 - 14)),
                           filled(arrow_head((15.6, 5.5), 0))),
    "arrow.down": svg(stroked("M12,4 V19.5 M6,13.5 L12,19.5 L18,13.5")),
    "arrow.up": svg(stroked("M12,20 V4.5 M6,10.5 L12,4.5 L18,10.5")),
    "arrow.down.circle": svg(ring(12, 12, 9), stroked("M12,7 V16.3 M8.2,12.6 L12,16.4 L15.8,12.6", 1.9)),
    "arrow.down.circle.fill": svg(filled(circle_path(12, 12, 10) + " " + polygon(
        [(10.85, 6.2), (13.15, 6.2), (13.15, 12.2), (16.6, 12.2), (12, 17.6), (7.4, 12.2), (10.85, 12.2)]),
        evenodd=True)),
    "arrow.triangle.2.circlepath": svg(
        stroked(arc(12, 12, 7.5, 195, 318)), filled(arrow_head(polar(12, 12, 7.5, 340), 70 + 8)),
        stroked(arc(12, 12, 7.5, 15, 138)), filled(arrow_head(polar(12, 12, 7.5, 160), 250 + 8))),
    "checkmark.circle.fill": svg(filled(circle_path(12, 12, 10) + " " + polygon(
        thick_polyline(check(12, 12.2, 1.05), 1.25)), evenodd=True)),
    "chevron.down": svg(stroked("M6,9 L12,15 L18,9", 2.4)),
    "circle": svg(ring(12, 12, 8.5, 2.2)),
    "circle.dotted": svg(*[dot(*polar(12, 12, 8.5, -90 + i * 30), 1.3) for i in range(12)]),
    "doc.on.clipboard": svg(
        stroked("M8.5,4.5 H7 A2,2 0 0 0 5,6.5 V19.5 A2,2 0 0 0 7,21.5 H17 A2,2 0 0 0 19,19.5 V6.5 "
                "A2,2 0 0 0 17,4.5 H15.5"),
        filled(rounded_rect(8.5, 2.5, 15.5, 6.5, 1.2)), stroked("M9,11 H15 M9,14.5 H15 M9,18 H13", 1.8)),
    "doc.on.doc": svg(stroked(back_sheet()), stroked(rounded_rect(4, 8.5, 15.5, 21, 2))),
    "ellipsis.circle": svg(ring(12, 12, 9), dot(7.8, 12, 1.35), dot(12, 12, 1.35), dot(16.2, 12, 1.35)),
    "exclamationmark.triangle": svg(stroked(rounded_polygon(triangle_points(), 2.2)),
                                    filled(rounded_rect(11, 8.4, 13, 14.6, 1)), dot(12, 17.4, 1.2)),
    "exclamationmark.triangle.fill": svg(filled(
        rounded_polygon([(12, 1.8), (23, 21.2), (1, 21.2)], 2.4) + " " + rounded_rect(10.9, 8, 13.1, 15, 1.1)
        + " " + circle_path(12, 17.9, 1.3), evenodd=True)),
    "eye": svg(stroked("M2.5,12 Q12,2.5 21.5,12 Q12,21.5 2.5,12 Z"), ring(12, 12, 3.2)),
    "eye.slash": svg(stroked("M2.5,12 Q12,2.5 21.5,12 Q12,21.5 2.5,12 Z"), ring(12, 12, 3.2),
                     stroked("M4.5,3.5 L19.5,20.5", 2.2)),
    "gearshape": svg(stroked(polygon(gear_points(12, 12, 10, 7.3)), 1.8), ring(12, 12, 3, 1.8)),
    "info.circle": svg(ring(12, 12, 9), dot(12, 7.6, 1.3), stroked("M12,11 V17", 2.2)),
    "macwindow": svg(stroked(rounded_rect(2.5, 4.5, 21.5, 19.5, 2.5)), stroked("M2.5,9 H21.5"),
                     dot(5.5, 6.75, 0.8), dot(8, 6.75, 0.8)),
    "minus.circle": svg(ring(12, 12, 9), stroked("M7.5,12 H16.5", 2.2)),
    "pause": svg(filled(rounded_rect(6, 4.5, 9.8, 19.5, 1.2)), filled(rounded_rect(14.2, 4.5, 18, 19.5, 1.2))),
    "pencil": svg(stroked("M4,20 L5.1,15.4 L15.6,4.9 A1.6,1.6 0 0 1 17.9,4.9 L19.1,6.1 A1.6,1.6 0 0 1 19.1,8.4 "
                          "L8.6,18.9 Z"), stroked("M13.6,6.9 L17.1,10.4", 1.8)),
    "play": svg(f'<path d="M7.5,4.5 L19,12 L7.5,19.5 Z" fill="#000" stroke="#000" stroke-width="1.6" '
                'stroke-linejoin="round"/>'),
    "plus": svg(stroked("M12,4.5 V19.5 M4.5,12 H19.5", 2.2)),
    "plus.square.on.square": svg(stroked(back_sheet()), stroked(rounded_rect(4, 8.5, 15.5, 21, 2)),
                                 stroked("M9.75,11.5 V18 M6.5,14.75 H13", 1.8)),
    "power": svg(stroked(arc(12, 13, 8, -55, 235)), stroked("M12,2.5 V11")),
    "square.and.arrow.down": svg(stroked(box_open_top()), stroked("M12,2.5 V15 M8.5,11.5 L12,15 L15.5,11.5")),
    "square.and.arrow.up": svg(stroked(box_open_top()), stroked("M12,15 V2.8 M8.5,6.3 L12,2.8 L15.5,6.3")),
    "stethoscope": svg(stroked("M4.5,3 H7.5 M14.5,3 H17.5 M6,3 V8 A5,5 0 0 0 16,8 V3", 1.9),
                       stroked("M11,13 V16.5 A4,4 0 0 0 19,16.5 V15", 1.9), ring(19, 12.6, 2.3, 1.9)),
    "trash": svg(stroked("M3.5,6.5 H20.5"),
                 stroked("M9,6.5 V4.5 A1,1 0 0 1 10,3.5 H14 A1,1 0 0 1 15,4.5 V6.5"),
                 stroked("M5.8,6.5 L6.9,19.3 A2,2 0 0 0 8.9,21 H15.1 A2,2 0 0 0 17.1,19.3 L18.2,6.5"),
                 stroked("M10,10.5 V17 M14,10.5 V17", 1.8)),
    "xmark": svg(stroked("M6,6 L18,18 M18,6 L6,18", 2.4)),
    "xmark.octagon.fill": svg(filled(
        polygon([polar(12, 12, 10.6, 22.5 + 45 * i) for i in range(8)]) + " " + polygon(cross(12, 12, 5.2, 1.2)),
        evenodd=True)),
}

if __name__ == "__main__":
    for name, text in SYMBOLS.items():
        with open(os.path.join(HERE, name + ".svg"), "w") as out:
            out.write(text)
    print(len(SYMBOLS), "symbols")
