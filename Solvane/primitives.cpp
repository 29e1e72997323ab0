#include "Solvane/primitives.h"

// Mesh generation and drawing arrive with the preview.
Primitives::Primitives()
    : viewMatrix(1.0f), projectionMatrix(1.0f), m_shader_flat(nullptr), m_vao(0), m_vbo(0),
      m_ebo_cube(0), m_ebo_cylinder(0), m_ebo_cone(0), m_ebo_sphere(0)
{
}

void Primitives::gl_init() {}
void Primitives::set_matrices(const Mat4& view, const Mat4& projection)
{
    viewMatrix = view;
    projectionMatrix = projection;
}
void Primitives::draw_cube(const Mat4&, const Vec3&) const {}
void Primitives::draw_cylinder(const Mat4&, const Vec3&) const {}
void Primitives::draw_cone(const Mat4&, const Vec3&) const {}
void Primitives::draw_sphere(const Mat4&, const Vec3&) const {}
