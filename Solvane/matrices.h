#pragma once
// Vector and matrix vocabulary of the whole system: single-precision glm types
// and the three helpers that build placement matrices from the identity.

#include <glm/glm.hpp>
#include <glm/gtc/matrix_transform.hpp>

using Vec2 = glm::vec2;
using Vec3 = glm::vec3;
using Vec4 = glm::vec4;
using Mat4 = glm::mat4;

inline Mat4 translate(float tx, float ty, float tz)
{
    return glm::translate(Mat4(1.0f), Vec3(tx, ty, tz));
}

inline Mat4 translate(const Vec3& t)
{
    return translate(t.x, t.y, t.z);
}

inline Mat4 scale(float sx, float sy, float sz)
{
    return glm::scale(Mat4(1.0f), Vec3(sx, sy, sz));
}

inline Mat4 scale(float s)
{
    return scale(s, s, s);
}

// Degrees to radians in double, rounded once to float.
inline Mat4 rotateZ(float alpha)
{
    const float radians = float(double(alpha) * 0.017453292519943295);
    return glm::rotate(Mat4(1.0f), radians, Vec3(0.0f, 0.0f, 1.0f));
}

// A point goes through a matrix as (x, y, z, 1) and comes back without division.
inline Vec3 transform_point(const Mat4& m, const Vec3& p)
{
    return Vec3(m * Vec4(p, 1.0f));
}
