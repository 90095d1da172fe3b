// Points and rectangles of the image kit: plain integer (or floating) pairs
// and boxes whose right and bottom edges are exclusive.
#pragma once

#include <algorithm>
#include <cstddef>

namespace Simd {

// A position or a size: x is the column (or width), y the row (or height).
template <class T>
struct Point {
    T x{};
    T y{};

    constexpr Point() = default;
    constexpr Point(T x_, T y_) : x(x_), y(y_) {}
    template <class U>
    constexpr explicit Point(const Point<U>& p) : x(static_cast<T>(p.x)), y(static_cast<T>(p.y))
    {
    }

    constexpr Point& operator+=(const Point& p)
    {
        x += p.x;
        y += p.y;
        return *this;
    }
    constexpr Point& operator-=(const Point& p)
    {
        x -= p.x;
        y -= p.y;
        return *this;
    }
    friend constexpr Point operator+(Point a, const Point& b) { return a += b; }
    friend constexpr Point operator-(Point a, const Point& b) { return a -= b; }
    friend constexpr Point operator*(const Point& a, T s) { return Point(a.x * s, a.y * s); }
    friend constexpr Point operator/(const Point& a, T s) { return Point(a.x / s, a.y / s); }
    friend constexpr bool operator==(const Point& a, const Point& b) { return a.x == b.x && a.y == b.y; }
    friend constexpr bool operator!=(const Point& a, const Point& b) { return !(a == b); }
};

// An axis-aligned box: the pixels x with left <= x < right and y with
// top <= y < bottom. A box whose right is not past its left (or whose bottom
// is not below its top) is empty.
template <class T>
struct Rectangle {
    T left{};
    T top{};
    T right{};
    T bottom{};

    constexpr Rectangle() = default;
    constexpr Rectangle(T l, T t, T r, T b) : left(l), top(t), right(r), bottom(b) {}
    constexpr Rectangle(const Point<T>& topLeft, const Point<T>& bottomRight)
        : left(topLeft.x), top(topLeft.y), right(bottomRight.x), bottom(bottomRight.y)
    {
    }
    // The box at the origin with the given size.
    constexpr explicit Rectangle(const Point<T>& size) : right(size.x), bottom(size.y) {}
    template <class U>
    constexpr explicit Rectangle(const Rectangle<U>& r)
        : left(static_cast<T>(r.left)),
          top(static_cast<T>(r.top)),
          right(static_cast<T>(r.right)),
          bottom(static_cast<T>(r.bottom))
    {
    }

    constexpr T Width() const { return right - left; }
    constexpr T Height() const { return bottom - top; }
    constexpr T Area() const { return Empty() ? T{} : Width() * Height(); }
    constexpr bool Empty() const { return !(left < right) || !(top < bottom); }
    constexpr Point<T> TopLeft() const { return Point<T>(left, top); }
    constexpr Point<T> BottomRight() const { return Point<T>(right, bottom); }
    constexpr Point<T> Size() const { return Point<T>(Width(), Height()); }

    constexpr bool Contains(T x, T y) const { return x >= left && x < right && y >= top && y < bottom; }
    constexpr bool Contains(const Point<T>& p) const { return Contains(p.x, p.y); }
    // True when every pixel of a non-empty `r` lies inside this box.
    constexpr bool Contains(const Rectangle& r) const
    {
        return r.left >= left && r.right <= right && r.top >= top && r.bottom <= bottom;
    }

    // The overlap test the detector relies on: on each axis the two
    // comparisons must agree. For ordinary boxes this is "they share a
    // pixel"; it also counts a box lying entirely across another in one axis.
    constexpr bool Overlaps(const Rectangle& r) const
    {
        return (left < r.right) == (right > r.left) && (top < r.bottom) == (bottom > r.top);
    }

    // Union: an empty side takes the other box unchanged.
    constexpr Rectangle& operator|=(const Rectangle& r)
    {
        if (Empty()) {
            *this = r;
        } else if (!r.Empty()) {
            left = std::min(left, r.left);
            top = std::min(top, r.top);
            right = std::max(right, r.right);
            bottom = std::max(bottom, r.bottom);
        }
        return *this;
    }
    // Intersection; an empty result keeps right >= left and bottom >= top.
    constexpr Rectangle& operator&=(const Rectangle& r)
    {
        left = std::max(left, r.left);
        top = std::max(top, r.top);
        right = std::max(left, std::min(right, r.right));
        bottom = std::max(top, std::min(bottom, r.bottom));
        return *this;
    }
    friend constexpr Rectangle operator|(Rectangle a, const Rectangle& b) { return a |= b; }
    friend constexpr Rectangle operator&(Rectangle a, const Rectangle& b) { return a &= b; }
    constexpr Rectangle Intersection(const Rectangle& r) const { return *this & r; }

    constexpr Rectangle Shifted(T dx, T dy) const { return Rectangle(left + dx, top + dy, right + dx, bottom + dy); }
    constexpr Rectangle Shifted(const Point<T>& d) const { return Shifted(d.x, d.y); }
    // The box grown by `border` on every side (shrunk for a negative border).
    constexpr Rectangle AddBorder(T border) const
    {
        return Rectangle(left - border, top - border, right + border, bottom + border);
    }

    friend constexpr bool operator==(const Rectangle& a, const Rectangle& b)
    {
        return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
    }
    friend constexpr bool operator!=(const Rectangle& a, const Rectangle& b) { return !(a == b); }
};

// One Liang-Barsky step on a segment P(t) = P0 + t (P1 - P0): narrows
// [t0, t1] to where p * t <= q (p not zero, one border of a rectangle).
// False when nothing of the segment is left inside that border.
inline bool ClipSegmentParameter(double p, double q, double& t0, double& t1)
{
    const double r = q / p;
    if (p < 0.0) {
        if (r > t1)
            return false;
        t0 = std::max(t0, r);
    } else {
        if (r < t0)
            return false;
        t1 = std::min(t1, r);
    }
    return true;
}

}  // namespace Simd
