// Geographic points, boxes, distances, projections and polygons.
#include "SIP/Types/Geolocation.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <filesystem>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "SAL/Containers/SmartPtr.h"
#include "SAL/Log/Appender.h"
#include "SAL/Log/Logger.h"
#include "SAL/Log/LoggingEvent.h"
#include "support/RunProgram.h"
#include "support/LogCapture.h"

using namespace SIP::Geo;

namespace {

std::string str(const aString& s) { return std::string(s.c_str(), size_t(s.getLength())); }

// Collects what the assert handler reports while it is alive.
struct AssertCapture : testsupport::LogCapture {
  AssertCapture() : LogCapture("sal.assert") {}
  // How many reports hold the text.
  int count(const std::string& text) { return appender->count(text); }
};

// The Point constructor keeps coordinates as written, so {100, 10} enters the array unfolded.
SAL::Array<Point> ring(std::initializer_list<Point> pts) {
  SAL::Array<Point> out;
  for (const Point& p : pts) out.add(p);
  return out;
}

}  // namespace

TEST(GeoFolding, LatitudeAndLongitudeFoldIntoRange) {
  struct Case {
    double in, lat, lng;
  };
  // Latitude reflects at the poles, so 100 becomes 180 - 100 = 80, while longitude wraps by full
  // turns, so 190 becomes -170. Both ends of the longitude range can occur: 540 ends at -180 and
  // -540 at 180.
  const Case cases[] = {
      {0, 0, 0},       {90, 90, 90},     {-90, -90, -90}, {100, 80, 100},   {190, -10, -170},
      {280, -80, -80}, {-100, -80, -100}, {-280, 80, 80},  {180, 0, 180},    {360, 0, 0},
      {540, 0, -180},  {-190, 10, 170},  {450, 90, 90},   {-540, 0, 180},   {45.5, 45.5, 45.5},
  };
  for (const Case& c : cases) {
    EXPECT_DOUBLE_EQ(normalizeLatitude(c.in), c.lat) << c.in;
    EXPECT_DOUBLE_EQ(normalizeLongitude(c.in), c.lng) << c.in;
  }
  // Huge and non-finite values neither crash nor leave the range silently.
  EXPECT_LE(std::fabs(normalizeLatitude(1e300)), 90.0);
  EXPECT_LE(std::fabs(normalizeLongitude(-1e300)), 180.0);
  // NaN and infinity come through as they are instead of turning into a plausible coordinate.
  EXPECT_TRUE(std::isnan(normalizeLatitude(std::nan(""))));
  EXPECT_TRUE(std::isinf(normalizeLongitude(std::numeric_limits<double>::infinity())));
}

TEST(GeoPoint, SetFoldsAndEqualityComparesFoldedValues) {
  Point p;
  EXPECT_EQ(p.lat, 0.0);
  EXPECT_EQ(p.lng, 0.0);
  // Unlike the constructor, set folds what it stores.
  p.set(100, 10);
  EXPECT_DOUBLE_EQ(p.lat, 80);
  EXPECT_DOUBLE_EQ(p.lng, 10);
  // The operands keep their raw values; folding happens within the comparison.
  EXPECT_TRUE(Point(100, 10) == Point(80, 10));
  EXPECT_TRUE(Point(0, 190) == Point(0, -170));
  EXPECT_TRUE(Point(1, 2) != Point(2, 1));

  Point a(1, 2), b(3, 4);
  a.swap(b);
  EXPECT_EQ(a.lat, 3);
  EXPECT_EQ(b.lng, 2);

  // Lists of points compare point by point after folding.
  EXPECT_TRUE(SAL::Array<Point>() == SAL::Array<Point>());
  // Lists of different length are unequal even when one begins with the other.
  EXPECT_FALSE(ring({{1, 1}}) == ring({{1, 1}, {2, 2}}));
  EXPECT_TRUE(ring({{100, 10}, {5, 370}}) == ring({{80, 10}, {5, 10}}));
}

TEST(GeoPoint, ParseSplitsAtSemicolonThenComma) {
  struct Case {
    const char* text;
    double lat, lng;
  };
  const Case cases[] = {
      {"60.17;24.94", 60.17, 24.94}, {"60.17,24.94", 60.17, 24.94}, {"60.17;", 0, 0},
      {"60.17", 0, 0},              {"1,2;3", 1, 3},               {"", 0, 0},
      {";5", 0, 5},                 {"abc;def", 0, 0},             {"-33.9 ; 151.2", -33.9, 151.2},
  };
  // A semicolon takes precedence over a comma: "1,2;3" splits into "1,2" and "3", and reading the
  // first half stops at its comma, giving 1. A missing or empty second half gives 0,0 even if the
  // first is a number, whereas an empty first half counts as 0 and keeps the second.
  for (const Case& c : cases) {
    const Point p = parsePoint(c.text);
    EXPECT_DOUBLE_EQ(p.lat, c.lat) << c.text;
    EXPECT_DOUBLE_EQ(p.lng, c.lng) << c.text;
  }
  EXPECT_EQ(parsePoint(nullptr), Point());
  EXPECT_FALSE(isValidPoint(parsePoint("nan;inf")));
}

TEST(GeoPoint, ValidityAndText) {
  // 0,0 is also what a default point and a failed parse hold, so it does not count as a position.
  // One nonzero coordinate is enough.
  EXPECT_FALSE(isValidPoint(Point(0, 0)));
  EXPECT_TRUE(isValidPoint(Point(0, 0.5)));
  // Validity looks at the raw value: 91 is refused although it would fold to 89.
  EXPECT_FALSE(isValidPoint(Point(91, 0)));
  EXPECT_TRUE(isValidPoint(Point(-90, -180)));
  EXPECT_FALSE(isValidPoint(Point(10, 180.5)));

  aString text;
  Point(60.17, -24.5).toString(text);
  EXPECT_EQ(str(text), "60.170000,-24.500000");
  Point(1e300, 0).toString(text);  // longer than any fixed buffer
  // 1e300 written with fixed decimals has 301 digits before the point. The nine characters
  // compared next show that the longitude was not cut off.
  EXPECT_GT(text.getLength(), 300);
  EXPECT_EQ(str(text).substr(str(text).size() - 9), ",0.000000");
}

// Builds a German (decimal comma) locale into a temporary folder with
// localedef, run as a child without a shell; empty when that is not possible.
std::string buildCommaLocale() {
  // mkdtemp replaces the X's in place, so this must be a writable array.
  char dir[] = "/tmp/geo_locale_XXXXXX";
  if (!mkdtemp(dir)) return std::string();
  const std::string target = std::string(dir) + "/de_DE.UTF-8";
  // localedef may warn and still build the locale: the folder tells.
  testsupport::runProgram({"localedef", "-i", "de_DE", "-f", "UTF-8", target});
  if (!std::filesystem::exists(target)) {
    std::filesystem::remove_all(dir);
    return std::string();
  }
  // The parent folder is returned because LOCPATH names the directory that holds locale folders.
  // The caller has to remove it.
  return dir;
}

TEST(GeoPoint, NumbersUseDotWhateverTheLocale) {
  const char* old = std::setlocale(LC_ALL, nullptr);
  // Copied because a later setlocale call may overwrite the returned string.
  const std::string saved = old ? old : "C";
  std::string localeDir;
  bool switched = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
  if (!switched) {
    localeDir = buildCommaLocale();
    if (!localeDir.empty()) {
      // Has to be set before the second setlocale call, which looks there for the locale.
      setenv("LOCPATH", localeDir.c_str(), 1);
      switched = std::setlocale(LC_ALL, "de_DE.UTF-8") != nullptr;
    }
  }
  if (switched) {
    char probe[16];
    std::snprintf(probe, sizeof probe, "%.1f", 1.5);
    EXPECT_STREQ(probe, "1,5");  // the locale really uses a decimal comma
  }
  const Point p = parsePoint("60.25;24.5");
  aString text;
  p.toString(text);
  // The old locale returns before any result is checked, so neither later tests nor failure
  // messages run under the decimal comma.
  std::setlocale(LC_ALL, saved.c_str());
  if (!localeDir.empty()) {
    unsetenv("LOCPATH");
    std::filesystem::remove_all(localeDir);
  }
  EXPECT_DOUBLE_EQ(p.lat, 60.25);
  EXPECT_DOUBLE_EQ(p.lng, 24.5);
  EXPECT_EQ(str(text), "60.250000,24.500000");
  if (!switched) GTEST_LOG_(INFO) << "no decimal-comma locale available; checked in C only";
}

TEST(GeoDistance, AndoyerOnTheEllipsoid) {
  // One degree is longer along the equator than along the meridian from it, 111195.08 m against
  // 110449.57 m; a plain sphere would give the same for both.
  EXPECT_NEAR(distance(Point(0, 0), Point(0, 1)), 111195.08, 0.01);
  EXPECT_NEAR(distance(Point(0, 1), Point(0, 0)), 111195.08, 0.01);
  EXPECT_NEAR(distance(Point(0, 0), Point(1, 0)), 110449.57, 0.01);
  EXPECT_EQ(distance(Point(0, 0), Point(0, 360)), 0.0);
  EXPECT_EQ(distance(Point(10, 20), Point(10, 20)), 0.0);
  // Helsinki to Stockholm, about 400 km.
  const double d = distance(Point(60.1699, 24.9384), Point(59.3293, 18.0686));
  EXPECT_GT(d, 390000);
  EXPECT_LT(d, 405000);
  // The pole at two longitudes is one place; antipodes stay finite.
  EXPECT_NEAR(distance(Point(90, 0), Point(90, 45)), 0.0, 1e-3);
  const double half = distance(Point(0, 0), Point(0, 180));
  EXPECT_TRUE(std::isfinite(half));
  // Antipodes are an angle of pi apart, so the distance is pi times the radius, within a metre.
  EXPECT_NEAR(half, M_PI * kEarthRadius, 1.0);
  // The pair lies on either side of the 180 degree meridian, with raw longitudes 340 degrees
  // apart. Only the sign is checked.
  EXPECT_GE(distance(Point(-45, 170), Point(45, -170)), 0.0);
}

TEST(GeoBox, SetContainsUniteCenter) {
  BoundingBox box;
  EXPECT_EQ(box, BoundingBox());
  // The corners may come in any order; each axis is sorted on its own.
  box.set(10, 20, -10, -20);
  EXPECT_EQ(box.minLat, -10);
  EXPECT_EQ(box.maxLat, 10);
  EXPECT_EQ(box.minLng, -20);
  EXPECT_EQ(box.maxLng, 20);
  EXPECT_TRUE(box.contains(Point(10, 20)));  // edges count
  EXPECT_TRUE(box.contains(Point(0, 0)));
  EXPECT_FALSE(box.contains(Point(10.01, 0)));
  EXPECT_FALSE(box.contains(Point(0, -20.5)));

  BoundingBox other;
  other.set(50, 100, 40, 90);
  box.unite(other);
  EXPECT_EQ(box.maxLat, 50);
  EXPECT_EQ(box.maxLng, 100);
  EXPECT_EQ(box.minLat, -10);
  const Point c = box.center();
  // The middle of latitudes -10 and 50 is 20, and that of longitudes -20 and 100 is 40.
  EXPECT_DOUBLE_EQ(c.lat, 20);
  EXPECT_DOUBLE_EQ(c.lng, 40);
  EXPECT_NE(box, other);
}

TEST(GeoHelpers, LongitudeAtLatitudeClipAndBitMask) {
  // Linear interpolation along the segment: latitude 5 is halfway from 0 to 10, so the longitude
  // is halfway from 0 to 20.
  EXPECT_DOUBLE_EQ(longitudeAtLatitude(Point(0, 0), Point(10, 20), 5), 10);

  // A square from -10 to 10 clipped at latitude 0 keeps its northern half.
  const SAL::Array<Point> square = ring({{-10, -10}, {10, -10}, {10, 10}, {-10, 10}});
  SAL::Array<Point> north;
  EXPECT_TRUE(clipToLatitude(0, square, north));
  ASSERT_EQ(north.getSize(), 4);
  // The edge from (-10, -10) to (10, -10) crosses latitude 0 at longitude -10, and this crossing
  // point takes the place of the vertex that was cut off.
  EXPECT_EQ(north[0], Point(0, -10));
  EXPECT_EQ(north[1], Point(10, -10));
  EXPECT_EQ(north[2], Point(10, 10));
  EXPECT_EQ(north[3], Point(0, 10));
  // Clipping above the whole ring leaves nothing; an empty ring stays empty.
  EXPECT_FALSE(clipToLatitude(20, square, north));
  // The result is false both when nothing is left and when nothing was cut, as in the case at
  // latitude -20. Only the size tells them apart, and the output never keeps points from an
  // earlier call.
  EXPECT_EQ(north.getSize(), 0);
  EXPECT_FALSE(clipToLatitude(0, SAL::Array<Point>(), north));
  // Clipping below the whole ring keeps it unchanged.
  EXPECT_FALSE(clipToLatitude(-20, ring({{1, 1}, {2, 2}, {3, 1}}), north));
  EXPECT_EQ(north.getSize(), 3);

  // Only the low byte of the index counts: 257 becomes 1 and gives 1 << 1 = 2. Bytes from 32 up
  // have no bit in the mask, hence 0.
  EXPECT_EQ(bitMask(0), 1u);
  EXPECT_EQ(bitMask(31), 0x80000000u);
  EXPECT_EQ(bitMask(32), 0u);
  EXPECT_EQ(bitMask(257), 2u);
  EXPECT_EQ(bitMask(-1), 0u);  // byte 255
}

TEST(GeoProjection, KnownPointsAndRoundTrips) {
  IntPoint m = toMercator(Point(0, 0));
  // The full 360 degrees of longitude span 2^30 = 1073741824 units from the left edge, so
  // longitude 0 lies at half, 536870912. Latitude 0 sits at the same value on the y axis.
  EXPECT_EQ(m.x, 536870912);
  EXPECT_EQ(m.y, 536870912);
  IntPoint e = toEquirectangular(Point(90, 0));
  EXPECT_EQ(e.x, 536870912);
  // Both axes share one scale here: 90 degrees are 2^28 units, and 2^29 - 2^28 = 268435456.
  EXPECT_EQ(e.y, 268435456);
  EXPECT_EQ(toEquirectangular(Point(0, -180)).x, 0);
  EXPECT_EQ(toEquirectangular(Point(0, 180)).x, 1073741824);
  const Point back = fromEquirectangular(IntPoint{536870912, 536870912});
  EXPECT_EQ(back.lat, 0.0);
  EXPECT_EQ(back.lng, 0.0);

  for (const Point& p : {Point(60.17, 24.94), Point(-33.9, 151.2), Point(45, -120)}) {
    const Point pm = fromMercator(toMercator(p));
    // One unit is about 3.4e-7 degrees of longitude, so rounding to integers stays well within the
    // tolerance.
    EXPECT_NEAR(pm.lat, p.lat, 1e-5);
    EXPECT_NEAR(pm.lng, p.lng, 1e-5);
    const Point pe = fromEquirectangular(toEquirectangular(p));
    EXPECT_NEAR(pe.lat, p.lat, 1e-5);
    EXPECT_NEAR(pe.lng, p.lng, 1e-5);
  }
  // Far beyond the Mercator y range the inverse stays finite.
  EXPECT_TRUE(std::isfinite(fromMercator(IntPoint{0, std::numeric_limits<int32_t>::min()}).lat));
}

TEST(GeoProjection, OutOfRangePointsAreReportedAndStillProjected) {
  AssertCapture capture;
  const IntPoint p = toMercator(Point(95, 200));
  EXPECT_EQ(capture.count("gps_point.lng >= -180 && gps_point.lng <= 180"), 1);
  EXPECT_EQ(capture.count("gps_point.lat >= -90 && gps_point.lat <= 90"), 1);
  // Longitude 200 is not folded: 380/360 of the width is about 1.13e9, beyond the right edge.
  EXPECT_GT(p.x, 1073741824);
  // Values no integer holds saturate instead of converting undefinedly.
  const IntPoint q = toEquirectangular(Point(1e300, -1e300));
  EXPECT_EQ(q.x, std::numeric_limits<int32_t>::min());
  // No value is expected for NaN; the call only has to return.
  const IntPoint r = toMercator(Point(std::nan(""), std::nan("")));
  (void)r;
}

TEST(GeoPolygon, BoxUpkeepAndRemoval) {
  Polygon poly;
  EXPECT_EQ(poly.getProjection(), kProjectionNone);
  poly.addPoint(Point(5, 5));
  // The first point sets the box by itself. Merged into the default box, it would leave the
  // minimum at 0.
  EXPECT_EQ(poly.getBox().minLat, 5);
  EXPECT_EQ(poly.getBox().maxLng, 5);
  poly.addPoint(Point(10, -5));
  poly.addPoint(Point(-3, 8));
  EXPECT_EQ(poly.getBox().minLat, -3);
  EXPECT_EQ(poly.getBox().maxLat, 10);
  EXPECT_EQ(poly.getBox().minLng, -5);
  EXPECT_EQ(poly.getBox().maxLng, 8);

  // The removed point was on the box's edge: the box is rebuilt.
  poly.removeLastPoint();
  EXPECT_EQ(poly.getPointCount(), 2);
  // The points (5, 5) and (10, -5) remain, so the minimum latitude moves back from -3 to 5 and the
  // maximum longitude from 8 to 5.
  EXPECT_EQ(poly.getBox().minLat, 5);
  EXPECT_EQ(poly.getBox().maxLng, 5);

  // A point strictly inside the box: the box stays as it is.
  poly.addPoint(Point(7, 0));
  // Asking for projected points fills the cache and records its projection; a change to the
  // vertices resets that to none.
  poly.getMercatorPoints();
  EXPECT_EQ(poly.getProjection(), kProjectionMercator);
  poly.removeLastPoint();
  EXPECT_EQ(poly.getProjection(), kProjectionNone);
  EXPECT_EQ(poly.getBox().maxLat, 10);

  Polygon one;
  one.addPoint(Point(1, 1));
  one.removeLastPoint();
  EXPECT_EQ(one.getPointCount(), 0);
  EXPECT_EQ(one.getBox(), BoundingBox());
  one.removeLastPoint();  // on an empty polygon too
  EXPECT_EQ(one.getPointCount(), 0);
}

TEST(GeoPolygon, ContainsInDegreesAndProjections) {
  Polygon triangle;
  triangle.setPoints(ring({{0, 0}, {10, 0}, {0, 10}}));
  EXPECT_EQ(triangle.getBox().maxLng, 10);
  struct Case {
    Point p;
    bool inside;
  };
  const Case cases[] = {
      {{2, 2}, true}, {{1, 7}, true}, {{8, 8}, false}, {{6, 6}, false}, {{-1, 5}, false}, {{20, 20}, false},
  };
  // The slanted edge runs where latitude and longitude add up to 10. (6, 6) and (8, 8) lie inside
  // the box but beyond that edge, so the box test alone would not do. The points keep enough
  // distance from the edges for all three forms to agree, though Mercator bends the slanted one.
  for (const Case& c : cases) {
    EXPECT_EQ(triangle.contains(c.p), c.inside) << c.p.lat << "," << c.p.lng;
    EXPECT_EQ(triangle.containsProjected(c.p, kProjectionMercator), c.inside) << c.p.lat << "," << c.p.lng;
    EXPECT_EQ(triangle.containsProjected(c.p, kProjectionEquirectangular), c.inside) << c.p.lat << "," << c.p.lng;
  }

  Polygon single;
  single.addPoint(Point(1, 1));
  // A single vertex encloses nothing, not even itself.
  EXPECT_FALSE(single.contains(Point(1, 1)));
  EXPECT_FALSE(single.containsProjected(Point(1, 1), kProjectionMercator));
  EXPECT_FALSE(Polygon().contains(Point(0, 0)));

  AssertCapture capture;
  // 2 is neither of the two projections used above; the call reports an assert and answers false.
  EXPECT_FALSE(triangle.containsProjected(Point(2, 2), 2));
  EXPECT_EQ(capture.count("assert(0)"), 1);
}

TEST(GeoPolygon, ProjectedCacheAndEquality) {
  Polygon poly;
  poly.setPoints(ring({{0, 0}, {10, 0}, {0, 10}}));
  const SAL::Array<IntPoint>& m = poly.getMercatorPoints();
  ASSERT_EQ(m.getSize(), 3);
  EXPECT_EQ(m[0].x, 536870912);
  // The points are read through the reference above before the other projection is requested,
  // because the polygon records one current projection at a time.
  const IntBox mb = poly.getMercatorBox();
  EXPECT_EQ(mb.minX, 536870912);
  EXPECT_LT(mb.minY, 536870912);  // north is up: smaller y
  const IntBox eb = poly.getEquirectangularBox();
  EXPECT_EQ(poly.getProjection(), kProjectionEquirectangular);
  // y grows southwards, so the southernmost latitude, 0, gives the largest y and latitude 10 the
  // smallest.
  EXPECT_EQ(eb.maxY, 536870912);
  EXPECT_EQ(eb.minY, toEquirectangular(Point(10, 0)).y);

  Polygon copy(poly);
  EXPECT_EQ(copy.getProjection(), kProjectionEquirectangular);
  EXPECT_EQ(copy.getEquirectangularPoints().getSize(), 3);
  EXPECT_TRUE(copy == poly);
  Polygon folded;
  folded.setPoints(ring({{0, 360}, {170, 0}, {0, 10}}));  // the same vertices, written unfolded
  // 360 wraps to longitude 0 and latitude 170 reflects to 10, which makes the vertices equal. The
  // projection cached in only one of the polygons does not affect the result.
  EXPECT_TRUE(folded == poly);
  copy.addPoint(Point(1, 1));
  EXPECT_FALSE(copy == poly);
  copy.clear();
  EXPECT_EQ(copy.getPointCount(), 0);
  EXPECT_EQ(copy.getProjection(), kProjectionNone);
  // Projecting a polygon without points gives an empty list.
  EXPECT_EQ(copy.getMercatorPoints().getSize(), 0);
}
