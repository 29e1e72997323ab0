#pragma once
// The limits a pencil's survey applies, shared by its scalar and AVX2 forms.

#include <cstddef>

// The scene must be seen from an inward pencil's apex within this cosine of the grid's axis.
constexpr double kMinAxisCosine = 0.7071;
// Outward pencils list a primitive seen too far off the axis in every cell.
constexpr double kMinOutwardAxisCosine = 0.2;
// Primitives surveyed between two looks at the abandon flag; a multiple of four.
constexpr std::size_t kSurveyBetweenLooks = 1024;
