#pragma once
// Geographic positions for location sharing and presence: points in degrees
// with latitude/longitude folding, the ellipsoidal distance between two
// points, bounding boxes, and polygons with point-in-polygon tests in degrees
// and in two integer map projections (Mercator, equirectangular).
//
// Angles are degrees, distances metres. Numbers are read and written in the
// "C" locale whatever the process locale is.
#include <cstdint>

#include "SAL/Containers/Array.h"
#include "SAL/Containers/aString.h"

namespace SIP {
namespace Geo {

// π/180.
constexpr double kDegreesToRadians = 0.017453292519943295;
// Mean earth radius a, metres, and the flattening f of the ellipsoid.
constexpr double kEarthRadius = 6371009.0;
constexpr double kFlattening = 0.0033528106647474805;  // 1/298.257223563
// Projected units: 2^30 for the 360 degrees of the world's width.
constexpr int64_t kProjectedWorldWidth = 1073741824;
// Scale of the Mercator y axis (2^29) and the limit of sin(latitude) used.
constexpr int64_t kMercatorYScale = 536870912;
constexpr double kMercatorSineLimit = 0.9999;

// Folds any latitude into -90 .. 90 (beyond a pole it continues on the far
// side) and any longitude into -180 .. 180. Values already inside come back
// unchanged; a value that is not finite comes back as it is.
double normalizeLatitude(double degrees);
double normalizeLongitude(double degrees);

// One position. (0, 0) doubles as "no position".
struct Point {
  double lat = 0.0;  // degrees, north positive
  double lng = 0.0;  // degrees, east positive

  Point() = default;
  // Stores the values as given (no folding); use set() to fold.
  Point(double latitude, double longitude) : lat(latitude), lng(longitude) {}

  // Stores both values folded into their ranges.
  void set(double latitude, double longitude);
  void swap(Point& other) noexcept;
  // Equal when the folded latitudes and folded longitudes are exactly equal.
  bool operator==(const Point& other) const;
  bool operator!=(const Point& other) const { return !(*this == other); }
  // "%f,%f" (six decimals each, "C" locale) into out.
  void toString(aString& out) const;
};

// False for (0, 0); otherwise whether -90 <= lat <= 90 and -180 <= lng <= 180
// (no folding).
bool isValidPoint(const Point& point);

// "lat;lng" or "lat,lng": the separator is the first ";", else the first ",".
// Without a separator, or with nothing after it, the result is (0, 0).
// The numbers are read as far as they go (no folding, no range check). A null
// text gives (0, 0).
Point parsePoint(const char* text);

// Distance on the ellipsoid (Andoyer's formula) in metres, never negative.
// Points that fold to the same position are 0 apart.
double distance(const Point& a, const Point& b);

// minimum latitude, maximum latitude, minimum longitude, maximum longitude.
struct BoundingBox {
  double minLat = 0.0;
  double maxLat = 0.0;
  double minLng = 0.0;
  double maxLng = 0.0;

  // The box of two corners (minimum and maximum per coordinate).
  void set(double lat1, double lng1, double lat2, double lng2);
  // Edges count as inside.
  bool contains(const Point& point) const;
  // Widens this box to hold the other one too.
  void unite(const BoundingBox& other);
  // (folded mean of the latitude bounds, folded mean of the longitude bounds).
  Point center() const;
  bool operator==(const BoundingBox& other) const;
  bool operator!=(const BoundingBox& other) const { return !(*this == other); }
};

// The longitude at which the segment a-b reaches the latitude.
double longitudeAtLatitude(const Point& a, const Point& b, double latitude);

// Keeps the part of the ring at or north of the latitude, inserting the
// crossings. result receives the kept points; true when it holds more than 3.
bool clipToLatitude(double latitude, const SAL::Array<Point>& points, SAL::Array<Point>& result);

// The 32-bit mask with bit n set; n is taken as an unsigned byte and a bit
// number of 32 or more gives 0.
uint32_t bitMask(int n);

// A projected point and box, in projected units.
struct IntPoint {
  int32_t x = 0;
  int32_t y = 0;
};
struct IntBox {
  int32_t minX = 0;
  int32_t minY = 0;
  int32_t maxX = 0;
  int32_t maxY = 0;
};

// Which projection a polygon's projected cache holds.
typedef int32_t Projection;
constexpr Projection kProjectionNone = -1;
constexpr Projection kProjectionMercator = 0;
constexpr Projection kProjectionEquirectangular = 1;

// The point must lie within the ranges; one that does not is reported through
// the assert handler and projected as it is (clamped to the integer range).
IntPoint toMercator(const Point& point);
Point fromMercator(const IntPoint& point);
IntPoint toEquirectangular(const Point& point);
Point fromEquirectangular(const IntPoint& point);

// A ring of vertices (closed implicitly, last to first) with its bounding box
// and a cache of its vertices in one projection.
class Polygon {
  SAL_RELOCATABLE(Polygon)

 public:
  Polygon() = default;  // no points, zero boxes, no projection
  Polygon(const Polygon& other) = default;
  Polygon& operator=(const Polygon& other) = default;

  // Clears, then takes the points in order with their bounding box.
  void setPoints(const SAL::Array<Point>& points);
  // Appends a vertex and widens the box; the projected cache becomes invalid.
  void addPoint(const Point& point);
  // With two or more vertices drops the last one (repairing the box); with
  // one or none clears the polygon. The projected cache becomes invalid.
  void removeLastPoint();
  // Empties both arrays, zeroes both boxes, invalidates the cache.
  void clear();

  const SAL::Array<Point>& getPoints() const { return m_points; }
  int getPointCount() const { return m_points.getSize(); }
  const BoundingBox& getBox() const { return m_box; }
  Projection getProjection() const { return m_projection; }

  // The vertices and their box in that projection (recomputed when the cache
  // holds another projection or none).
  const SAL::Array<IntPoint>& getMercatorPoints();
  const SAL::Array<IntPoint>& getEquirectangularPoints();
  const IntBox& getMercatorBox();
  const IntBox& getEquirectangularBox();

  // Even-odd point-in-polygon test in degrees.
  bool contains(const Point& point) const;
  // The same test in projected units; projection 0 is Mercator, 1
  // equirectangular. Any other projection is reported and gives false.
  bool containsProjected(const Point& point, Projection projection);

  // Same number of vertices and pairwise equal vertices (Point equality);
  // boxes and caches are not compared.
  bool operator==(const Polygon& other) const { return m_points == other.m_points; }
  bool operator!=(const Polygon& other) const { return !(*this == other); }

 private:
  const SAL::Array<IntPoint>& project(Projection projection);

  SAL::Array<Point> m_points;
  BoundingBox m_box;
  SAL::Array<IntPoint> m_projected;
  IntBox m_projectedBox;
  Projection m_projection = kProjectionNone;
};

}  // namespace Geo
}  // namespace SIP
