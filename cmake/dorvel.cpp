// The middleware library is assembled from its layer libraries; this unit
// only gives the shared library a translation unit of its own.
