/*
 * Keeps one vertex list shared by four index lists, together with the GL objects made from them.
 * Construction fills the lists without calling GL, gl_init uploads them, and the const draw
 * methods use whatever matrices set_matrices stored last.
 */
#pragma once
// The preview's mesh store: triangle meshes of the unit shapes, generated on
// the CPU at construction, uploaded once and drawn with a flat colour.

#include <GL/glew.h>

#include <vector>

#include "Solvane/matrices.h"

// A forward declaration is enough, as the class holds only a pointer.
class ShaderProgramFlat;

class Primitives
{
    Mat4 viewMatrix;
    Mat4 projectionMatrix;
    std::vector<Vec3> m_points;
    std::vector<int> m_indices_cube;
    std::vector<int> m_indices_sphere;
    std::vector<int> m_indices_cylinder;
    std::vector<int> m_indices_cone;
    // Null until gl_init creates it; the GL names below are likewise 0 until then.
    ShaderProgramFlat* m_shader_flat;
    GLuint m_vao, m_vbo;
    GLuint m_ebo_cube, m_ebo_cylinder, m_ebo_cone, m_ebo_sphere;

public:
    Primitives();

    // Indices from the getters below refer to this whole list, not to a list per shape. Only the
    // constructor fills these lists, so the references stay valid while the object lives
    // unassigned.
    const std::vector<Vec3>& getPoints() const { return m_points; }
    const std::vector<int>& getCubeIndices() const { return m_indices_cube; }
    const std::vector<int>& getConeIndices() const { return m_indices_cone; }
    const std::vector<int>& getCylinderIndices() const { return m_indices_cylinder; }
    const std::vector<int>& getSphereIndices() const { return m_indices_sphere; }

    void gl_init();
    void set_matrices(const Mat4& view, const Mat4& projection);
    void draw_cube(const Mat4& transfo, const Vec3& color) const;
    void draw_cylinder(const Mat4& transfo, const Vec3& color) const;
    void draw_cone(const Mat4& transfo, const Vec3& color) const;
    void draw_sphere(const Mat4& transfo, const Vec3& color) const;

private:
    // Each of these appends its points to m_points and offsets its indices by the size found on
    // entry.
    void add_cylinder(int sides, float radius, std::vector<int>& indices);
    void add_cone(int sides, float radius, std::vector<int>& indices);
    void add_sphere(int sides, float radius, std::vector<int>& indices);
    // One complete use/draw/unuse sequence that leaves nothing bound.
    void draw_mesh(GLuint ebo, const std::vector<int>& indices, const Mat4& transfo, const Vec3& color) const;
};
