/*
 * Works on latitude and longitude pairs in degrees: folds them into range, reads and writes them
 * as text, measures distances, clips outlines and projects points onto an integer map plane.
 * Polygon builds on these helpers. It keeps its vertices with a bounding box, plus one cached
 * projection that project() fills on demand and that a change of the vertices marks as stale. Both
 * point-in-polygon tests check a box before walking the edges, one in degrees and the other in
 * projected integers.
 */
#include "SIP/Types/Geolocation.h"

#include <locale.h>
#include <stdlib.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include "SAL/Log/Assert.h"

namespace SIP {
namespace Geo {

namespace {

// The "C" locale, made once: coordinates use "." whatever the process locale.
locale_t cLocale() {
  // Made on first use and kept for the life of the process. newlocale can fail and give a null
  // locale, so callers check the result before using it.
  static const locale_t c = newlocale(LC_ALL_MASK, "C", locale_t(0));
  return c;
}

// strtod in the "C" locale.
double readDouble(const char* text) {
  const locale_t c = cLocale();
  return c ? strtod_l(text, nullptr, c) : std::strtod(text, nullptr);
}

// A double truncated towards zero into an integer type, saturating at the
// type's limits; NaN gives 0. Out-of-range points (already reported) must
// not turn into undefined conversions.
template <class I>
I truncateTo(double v) {
  // NaN has to be caught first: it fails both limit comparisons and would reach the cast.
  if (std::isnan(v)) return 0;
  constexpr double lo = double(std::numeric_limits<I>::min());
  // For int64_t the maximum is not representable as a double and rounds up to 2^63, which no
  // longer fits the type. Hence ">=" and not ">" in the test below.
  constexpr double hi = double(std::numeric_limits<I>::max());
  if (v <= lo) return std::numeric_limits<I>::min();
  if (v >= hi) return std::numeric_limits<I>::max();
  return I(v);
}

// Projected x of a longitude, shared by both projections.
int32_t projectLongitude(double lng) {
  // The product is formed before the division by 360 and can be up to 360 times the map width, so
  // it is held in 64 bits. Longitude -180 gives 0, and 0 gives half the width.
  const int64_t scaled = truncateTo<int64_t>((lng + 180.0) * double(kProjectedWorldWidth));
  return truncateTo<int32_t>(double(scaled / 360));
}

void checkRanges(const Point& p, int lngLine, int latLine) {
  // Written as a negated "inside" test so that NaN is reported too.
  if (!(p.lng >= -180 && p.lng <= 180))
    SAL::assertFailed("gps_point.lng >= -180 && gps_point.lng <= 180", "SIP/Types/Geo", lngLine);
  if (!(p.lat >= -90 && p.lat <= 90))
    SAL::assertFailed("gps_point.lat >= -90 && gps_point.lat <= 90", "SIP/Types/Geo", latLine);
}

// Widens [lo, hi] by v: below the minimum lowers it, else above the maximum
// raises it.
template <class T>
void widen(T& lo, T& hi, T v) {
  // The "else" relies on lo <= hi already holding, so a box must be seeded with a real point
  // before it is widened.
  if (v < lo)
    lo = v;
  else if (v > hi)
    hi = v;
}

void widenBox(BoundingBox& box, const Point& p) {
  widen(box.minLat, box.maxLat, p.lat);
  widen(box.minLng, box.maxLng, p.lng);
}

void widenBox(IntBox& box, const IntPoint& p) {
  widen(box.minX, box.maxX, p.x);
  widen(box.minY, box.maxY, p.y);
}

bool isZero(const IntBox& b) { return b.minX == 0 && b.minY == 0 && b.maxX == 0 && b.maxY == 0; }

}  // namespace

// ---- folding -------------------------------------------------------------------

double normalizeLatitude(double v) {
  // Infinities and NaN pass through unchanged, as no number of quarter turns can fold them.
  if (!std::isfinite(v) || (v >= -90.0 && v <= 90.0)) return v;
  if (v > 90.0) {
    // n counts whole quarter turns and r is the rest; going over a pole comes down on the other
    // side. 100 gives n = 1, r = 10 and so 80; 200 gives -20; 300 gives -60; 400 is back at 40.
    const double n = std::trunc(v / 90.0);
    const double r = v - 90.0 * n;
    switch (int(std::fmod(n, 4.0))) {
      case 0: return r;
      case 1: return 90.0 - r;
      case 2: return -r;
      default: return r - 90.0;
    }
  }
  // The mirror image for the south: -100 gives n = 1, r = -10 and so -80. Here r is zero or
  // negative.
  const double n = std::trunc(v / -90.0);
  const double r = v + 90.0 * n;
  switch (int(std::fmod(n, 4.0))) {
    case 0: return r;
    case 1: return -90.0 - r;
    case 2: return -r;
    default: return r + 90.0;
  }
}

double normalizeLongitude(double v) {
  // Both ends of the range are left alone, so 180 and -180 remain two different values.
  if (!std::isfinite(v) || (v >= -180.0 && v <= 180.0)) return v;
  if (v > 180.0) {
    // n counts half turns. An even count is whole turns and leaves r, so 370 gives 10; an odd
    // count lands on the other side, so 190 gives r = 10 and then -170.
    const double n = std::trunc(v / 180.0);
    const double r = v - 180.0 * n;
    return std::fmod(n, 2.0) != 0.0 ? r - 180.0 : r;
  }
  const double n = std::trunc(v / -180.0);
  const double r = v + 180.0 * n;
  return std::fmod(n, 2.0) != 0.0 ? r + 180.0 : r;
}

// ---- points --------------------------------------------------------------------

void Point::set(double latitude, double longitude) {
  lat = normalizeLatitude(latitude);
  lng = normalizeLongitude(longitude);
}

void Point::swap(Point& other) noexcept {
  Point tmp = *this;
  *this = other;
  other = tmp;
}

// Both sides are folded first, so longitude 190 equals -170. The comparison is exact, without a
// tolerance, and a NaN coordinate equals nothing.
bool Point::operator==(const Point& other) const {
  return normalizeLatitude(lat) == normalizeLatitude(other.lat) &&
         normalizeLongitude(lng) == normalizeLongitude(other.lng);
}

void Point::toString(aString& out) const {
  // "%f" of 1e308 has over 300 digits: size the buffer from snprintf itself.
  const locale_t c = cLocale();
  // uselocale changes the calling thread only. The old locale is put back at the end, so no path
  // in between may return early.
  const locale_t old = c ? uselocale(c) : locale_t(0);
  char small[64];
  int n = std::snprintf(small, sizeof small, "%f,%f", lat, lng);
  // snprintf returns the length without the terminating zero, so a result of exactly 64 was
  // already cut short and takes the second path.
  if (n >= 0 && size_t(n) < sizeof small) {
    out.assign(small, n);
  } else if (n > 0) {
    char* buffer = out.getBufferSetLength(n);
    if (buffer) {
      // The size is n + 1 because snprintf also writes the terminating zero behind the n
      // characters.
      std::snprintf(buffer, size_t(n) + 1, "%f,%f", lat, lng);
      out.releaseBuffer(n);
    } else {
      out.empty();
    }
  } else {
    out.empty();
  }
  if (c) uselocale(old);
}

bool isValidPoint(const Point& p) {
  // Exactly 0,0 is refused although it lies in range. NaN fails the comparisons below and is
  // refused as well.
  if (p.lat == 0.0 && p.lng == 0.0) return false;
  return p.lat >= -90.0 && p.lat <= 90.0 && p.lng >= -180.0 && p.lng <= 180.0;
}

Point parsePoint(const char* text) {
  if (!text) return Point();
  // A ";" wins over a "," wherever they stand. readDouble() stops at the first character that is
  // not part of the number, so the first half need not be cut out: "48.5;11.5" reads 48.5 and then
  // 11.5.
  const char* sep = std::strchr(text, ';');
  if (!sep) sep = std::strchr(text, ',');
  if (!sep || sep[1] == '\0') return Point();
  return Point(readDouble(text), readDouble(sep + 1));
}

// Great-circle distance with a first-order correction for the flattening of the earth, in the unit
// of kEarthRadius. F is half the sum of the latitudes, G half their difference and L half the
// difference of the longitudes, all in radians.
double distance(const Point& a, const Point& b) {
  const double lat1 = normalizeLatitude(a.lat), lng1 = normalizeLongitude(a.lng);
  const double lat2 = normalizeLatitude(b.lat), lng2 = normalizeLongitude(b.lng);
  if (lat1 == lat2 && lng1 == lng2) return 0.0;

  const double F = (lat1 + lat2) / 2.0 * kDegreesToRadians;
  const double G = (lat1 - lat2) / 2.0 * kDegreesToRadians;
  const double L = (lng2 - lng1) / 2.0 * kDegreesToRadians;
  const double sinG2 = std::sin(G) * std::sin(G), cosG2 = std::cos(G) * std::cos(G);
  const double sinF2 = std::sin(F) * std::sin(F), cosF2 = std::cos(F) * std::cos(F);
  const double sinL2 = std::sin(L) * std::sin(L), cosL2 = std::cos(L) * std::cos(L);

  // S and C are the squared sine and cosine of half the central angle, so they add up to 1.
  const double S = sinG2 * cosL2 + cosF2 * sinL2;
  const double C = cosG2 * cosL2 + sinF2 * sinL2;
  // S == 0: the same place written differently (e.g. the pole at two
  // longitudes). C == 0: antipodes, where the correction terms divide by
  // zero; half the circumference is the answer there.
  if (!(S > 0.0)) return 0.0;
  // w is half the central angle. S is above zero here, so w is too, and the division by w below is
  // defined.
  const double w = std::atan2(std::sqrt(S), std::sqrt(C));
  const double D = 2.0 * w * kEarthRadius;
  if (!(C > 0.0)) return std::fabs(D);
  const double R = std::sqrt(S * C) / w;
  const double H1 = (3.0 * R - 1.0) / (2.0 * C);
  const double H2 = (3.0 * R + 1.0) / (2.0 * S);
  // On the equator F and G are 0 and both corrections vanish: a quarter turn has S = C = 0.5 and w
  // = pi/4, which gives pi/2 times the radius.
  return std::fabs(D * (1.0 + kFlattening * H1 * sinF2 * cosG2 - kFlattening * H2 * cosF2 * sinG2));
}

// ---- boxes ---------------------------------------------------------------------

void BoundingBox::set(double lat1, double lng1, double lat2, double lng2) {
  // The corners may come in any order. The box does not wrap at the 180th meridian: longitudes 170
  // and -170 give the range from -170 to 170.
  minLat = lat1 < lat2 ? lat1 : lat2;
  maxLat = lat1 < lat2 ? lat2 : lat1;
  minLng = lng1 < lng2 ? lng1 : lng2;
  maxLng = lng1 < lng2 ? lng2 : lng1;
}

bool BoundingBox::contains(const Point& p) const {
  return minLat <= p.lat && p.lat <= maxLat && minLng <= p.lng && p.lng <= maxLng;
}

void BoundingBox::unite(const BoundingBox& other) {
  if (other.minLat < minLat) minLat = other.minLat;
  if (other.maxLat > maxLat) maxLat = other.maxLat;
  if (other.minLng < minLng) minLng = other.minLng;
  if (other.maxLng > maxLng) maxLng = other.maxLng;
}

Point BoundingBox::center() const {
  return Point(normalizeLatitude((minLat + maxLat) / 2.0), normalizeLongitude((minLng + maxLng) / 2.0));
}

bool BoundingBox::operator==(const BoundingBox& o) const {
  return minLat == o.minLat && maxLat == o.maxLat && minLng == o.minLng && maxLng == o.maxLng;
}

// Linear interpolation along the segment in degrees. The two latitudes must differ, or this
// divides by zero.
double longitudeAtLatitude(const Point& a, const Point& b, double latitude) {
  return a.lng + (latitude - a.lat) / (b.lat - a.lat) * (b.lng - a.lng);
}

// Keeps the part of the outline north of the latitude. A square between latitudes -10 and 10
// clipped at 0 keeps its two upper corners and gains two crossings at latitude 0.
bool clipToLatitude(double latitude, const SAL::Array<Point>& points, SAL::Array<Point>& result) {
  // Collected apart and swapped in at the end, so points and result may be the same array.
  SAL::Array<Point> kept;
  const int n = points.getSize();
  if (n > 0) {
    // Starting from the last point makes the closing edge, from last to first, the first one
    // examined.
    Point previous = points[n - 1];
    bool below = previous.lat < latitude;
    for (int i = 0; i < n; ++i) {
      const Point& p = points[i];
      // Only formed when the segment crosses the latitude (the two ends
      // then differ in latitude, so there is no division by zero).
      auto crossing = [&]() {
        return Point(normalizeLatitude(latitude), normalizeLongitude(longitudeAtLatitude(previous, p, latitude)));
      };
      if (below) {
        // A point exactly on the latitude reached from below is not added yet. If the outline then
        // rises, the crossing is computed at that very point.
        if (p.lat > latitude) {
          kept.add(crossing());
          kept.add(p);
          below = false;
        }
      } else if (p.lat < latitude) {
        kept.add(crossing());
        below = true;
      } else {
        kept.add(p);
      }
      previous = p;
    }
  }
  result.swap(kept);
  return result.getSize() > 3;
}

uint32_t bitMask(int n) {
  // Only the low 8 bits of n count, so 256 acts like 0. A shift by 32 or more is undefined for
  // this type, hence 0: n = 3 gives 8, and -1 becomes 255 and gives 0.
  const unsigned bit = static_cast<uint8_t>(n);
  return bit < 32 ? (uint32_t(1) << bit) : 0;
}

// ---- projections ---------------------------------------------------------------

IntPoint toMercator(const Point& point) {
  checkRanges(point, 330, 333);
  IntPoint out;
  out.x = projectLongitude(point.lng);
  double s = std::sin(point.lat * kDegreesToRadians);
  // At a pole the sine reaches 1 or -1 and the logarithm below would be infinite; the limit keeps
  // y finite.
  if (s < -kMercatorSineLimit) s = -kMercatorSineLimit;
  if (s > kMercatorSineLimit) s = kMercatorSineLimit;
  // y grows southwards: at the equator s is 0, the logarithm vanishes and y is kMercatorYScale.
  const double y = (1.0 - std::log((1.0 + s) / (1.0 - s)) / (2.0 * M_PI)) * double(kMercatorYScale);
  out.y = truncateTo<int32_t>(y);
  return out;
}

// Undoes toMercator() up to the fraction lost by truncating: y = kMercatorYScale gives t = 0 and
// latitude 0.
Point fromMercator(const IntPoint& p) {
  const double lng = double(p.x) * 360.0 / double(kProjectedWorldWidth) - 180.0;
  const double t = (1.0 - double(p.y) / double(kMercatorYScale)) * 2.0 * M_PI;
  // (e^t - 1) / (e^t + 1) is tanh(t/2), which stays finite for any t.
  const double lat = std::asin(std::tanh(t / 2.0)) / kDegreesToRadians;
  return Point(lat, lng);
}

IntPoint toEquirectangular(const Point& point) {
  checkRanges(point, 344, 347);
  IntPoint out;
  out.x = projectLongitude(point.lng);
  // Both axes share one scale, with the equator at half the world width. Latitude 90 therefore
  // lands at a quarter of the width and -90 at three quarters.
  const int64_t scaled = truncateTo<int64_t>((180.0 - point.lat) * double(kProjectedWorldWidth));
  out.y = truncateTo<int32_t>(double(scaled / 360));
  return out;
}

Point fromEquirectangular(const IntPoint& p) {
  const double lng = double(p.x) * 360.0 / double(kProjectedWorldWidth) - 180.0;
  const double lat = -(double(p.y) * 360.0 / double(kProjectedWorldWidth) - 180.0);
  return Point(lat, lng);
}

// ---- polygons ------------------------------------------------------------------

void Polygon::clear() {
  m_points.removeAll();
  m_projected.removeAll();
  m_box = BoundingBox();
  m_projectedBox = IntBox();
  m_projection = kProjectionNone;
}

void Polygon::setPoints(const SAL::Array<Point>& points) {
  clear();
  for (int i = 0; i < points.getSize(); ++i) addPoint(points[i]);
}

void Polygon::addPoint(const Point& point) {
  // When the array could not take the point, the box and the cache stay as they were.
  if (m_points.add(point) < 0) return;
  // The first vertex replaces the empty box; widening that box instead would keep its initial
  // bounds in the result.
  if (m_points.getSize() == 1)
    m_box.set(point.lat, point.lng, point.lat, point.lng);
  else
    widenBox(m_box, point);
  m_projection = kProjectionNone;
}

void Polygon::removeLastPoint() {
  const int n = m_points.getSize();
  if (n < 2) {
    clear();
    return;
  }
  const Point removed = m_points[n - 1];
  m_points.removeAt(n - 1);
  // The box can shrink only when the removed vertex lay on one of its sides, so other removals
  // skip the rescan. Exact comparison works because the bounds are copies of vertex coordinates.
  if ((removed.lat == 0.0 && removed.lng == 0.0) || removed.lat == m_box.minLat ||
      removed.lat == m_box.maxLat || removed.lng == m_box.minLng || removed.lng == m_box.maxLng) {
    const Point& first = m_points[0];
    m_box.set(first.lat, first.lng, first.lat, first.lng);
    for (int i = 1; i < m_points.getSize(); ++i) widenBox(m_box, m_points[i]);
  }
  // Keep the projected cache in step when it held one point per vertex.
  const int np = m_projected.getSize();
  if (m_projection != kProjectionNone && np == n) {
    const IntPoint gone = m_projected[np - 1];
    m_projected.removeAt(np - 1);
    if ((gone.x == 0 && gone.y == 0) || gone.x == m_projectedBox.minX || gone.x == m_projectedBox.maxX ||
        gone.y == m_projectedBox.minY || gone.y == m_projectedBox.maxY) {
      const IntPoint& first = m_projected[0];
      m_projectedBox = IntBox{first.x, first.y, first.x, first.y};
      for (int i = 1; i < m_projected.getSize(); ++i) widenBox(m_projectedBox, m_projected[i]);
    }
  }
  m_projection = kProjectionNone;
}

// The returned array is the cache itself. Asking for the other projection, or asking again after a
// vertex changed, refills it, so an earlier reference then shows the new points.
const SAL::Array<IntPoint>& Polygon::project(Projection projection) {
  if (m_projection == projection) return m_projected;
  m_projectedBox = IntBox();
  m_projection = projection;
  m_projected.removeAll();
  for (int i = 0; i < m_points.getSize(); ++i) {
    const IntPoint p = projection == kProjectionMercator ? toMercator(m_points[i]) : toEquirectangular(m_points[i]);
    m_projected.add(p);
    if (isZero(m_projectedBox))
      m_projectedBox = IntBox{p.x, p.y, p.x, p.y};
    else
      widenBox(m_projectedBox, p);
  }
  return m_projected;
}

const SAL::Array<IntPoint>& Polygon::getMercatorPoints() { return project(kProjectionMercator); }
const SAL::Array<IntPoint>& Polygon::getEquirectangularPoints() { return project(kProjectionEquirectangular); }

const IntBox& Polygon::getMercatorBox() {
  // Must run before the box is read, because m_projectedBox belongs to whichever projection was
  // computed last.
  project(kProjectionMercator);
  return m_projectedBox;
}

const IntBox& Polygon::getEquirectangularBox() {
  project(kProjectionEquirectangular);
  return m_projectedBox;
}

// Even-odd rule: each edge that crosses the latitude of t east of it flips the result, so an odd
// number of crossings means inside.
bool Polygon::contains(const Point& t) const {
  if (!m_box.contains(t)) return false;
  const int n = m_points.getSize();
  if (n < 2) return false;
  bool inside = false;
  // j trails i by one and starts at the last vertex, which includes the closing edge.
  for (int i = 0, j = n - 1; i < n; j = i++) {
    const Point& pi = m_points[i];
    const Point& pj = m_points[j];
    // A vertex exactly at the latitude of t counts as not above it, so two edges meeting there are
    // not both counted when the outline passes through. Horizontal edges are skipped as well, so
    // dLat is not 0 below.
    if ((pi.lat > t.lat) == (pj.lat > t.lat)) continue;
    const double dLat = pj.lat - pi.lat;
    const double s = dLat >= 0.0 ? 1.0 : -1.0;
    // Asks whether t lies west of the crossing without dividing: both sides are multiplied by
    // dLat, and s turns the inequality back when dLat is negative. For an edge from latitude 0 to
    // 10 at longitude 10 and t at 5,5 it compares -50 with 0 and flips.
    if ((t.lng - pi.lng) * s * dLat < (t.lat - pi.lat) * (pj.lng - pi.lng) * s) inside = !inside;
  }
  return inside;
}

// Not const, since project() may have to refill the cache. The test point goes through the same
// projection and truncation as the vertices, so the integers are comparable.
bool Polygon::containsProjected(const Point& point, Projection projection) {
  IntPoint t;
  if (projection == kProjectionMercator) {
    t = toMercator(point);
  } else if (projection == kProjectionEquirectangular) {
    t = toEquirectangular(point);
  } else {
    SAL::assertFailed("0", "SIP/Types/Geo", 521);
    return false;
  }
  const SAL::Array<IntPoint>& pts = project(projection);
  const IntBox& box = m_projectedBox;
  if (t.x < box.minX || t.x > box.maxX || t.y < box.minY || t.y > box.maxY) return false;
  const int n = pts.getSize();
  if (n < 2) return false;
  bool inside = false;
  for (int i = 0, j = n - 1; i < n; j = i++) {
    const IntPoint& pi = pts[i];
    const IntPoint& pj = pts[j];
    // The same half-open rule as in contains(), here on y, so dy is not 0 for the edges that
    // remain.
    if ((pi.y > t.y) == (pj.y > t.y)) continue;
    // Differences of 32-bit values fit 33 bits; their products are formed
    // wider than 64 bits so that no input can overflow them.
    const int64_t dy = int64_t(pj.y) - pi.y;
    const __int128 s = dy >= 0 ? 1 : -1;
    const __int128 lhs = __int128(int64_t(t.x) - pi.x) * dy * s;
    const __int128 rhs = __int128(int64_t(pj.x) - pi.x) * (int64_t(t.y) - pi.y) * s;
    if (lhs < rhs) inside = !inside;
  }
  return inside;
}

}  // namespace Geo
}  // namespace SIP
