#pragma once
// Marks what libpenlark exports; everything else stays hidden.
#define PENLARK_API __attribute__((visibility("default")))
