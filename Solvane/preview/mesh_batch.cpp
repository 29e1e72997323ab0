/*
 * Turns placed meshes into world-space points, face planes and bounding spheres once, then draws
 * them run by run, a run being neighbours of equal colour and highlight. A flat frame goes through
 * choose, the occlusion buffer's resolve if one is used, and draw_flat, which reads the choices
 * left by choose and rebuilds the index list from them. Parts, planes, world points and runs are
 * filled during construction and refer to each other by index, so their order must not change
 * afterwards. The lit path ignores the choices and draws its own vertex buffer, built on first
 * use.
 */
#include "Solvane/preview/mesh_batch.h"

#include <algorithm>
#include <array>
#include <cfloat>
#include <tuple>

#include <glm/gtc/matrix_inverse.hpp>

#include "Solvane/preview/occlusion_buffer.h"
#include "Solvane/preview/view_volume.h"
#include "Solvane/scene/model.h"
#include "Tessera/shaderprogramflat.h"
#include "Tessera/shaderprogramphong.h"

namespace {

Vec3 to_world(const Mat4& m, const Vec3& p)
{
    // The resulting w is dropped without a division, so m has to be affine.
    return Vec3(m * Vec4(p, 1.0f));
}

GLuint upload(GLenum target, GLsizeiptr bytes, const void* data, GLenum usage)
{
    // The buffer stays bound on return; callers rely on that for the attribute pointers and the
    // vertex array's element binding.
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    glBindBuffer(target, buffer);
    glBufferData(target, bytes, data, usage);
    return buffer;
}

} // namespace

// Keeps a reference to points and pointers to the nodes and index lists, so all of them must
// outlive the batch; build_lit reads them again later.
MeshBatch::MeshBatch(const std::vector<MeshedPrimitive>& parts, const std::vector<Vec3>& points) : points_(points)
{
    std::vector<MeshedPrimitive> sorted = parts;
    // Equal colour and spec must end up adjacent, or one colour would split into several runs and
    // draws.
    std::stable_sort(sorted.begin(), sorted.end(), [](const MeshedPrimitive& a, const MeshedPrimitive& b) {
        const Vec3& ca = a.node->Col;
        const Vec3& cb = b.node->Col;
        return std::tie(ca.r, ca.g, ca.b, a.node->spec) < std::tie(cb.r, cb.g, cb.b, b.node->spec);
    });
    for (const MeshedPrimitive& part : sorted) {
        const Mat4& m = part.node->transfo;
        const Shape* shape = shape_of(part.indices);
        // The inverse transpose keeps normals perpendicular to their faces under uneven scaling,
        // where the plain matrix would tilt them.
        const glm::mat3 normal_matrix = glm::inverseTranspose(glm::mat3(m));
        // first_plane is taken before this part's planes are appended, so plane first_plane + f
        // belongs to face f. A negative determinant means the transform mirrors.
        Part placed{part.node, shape, 0, planes_.size(), glm::determinant(glm::mat3(m)) < 0.0f, Vec3(0.0f), 0.0f};
        for (const MeshFace& face : shape->faces) {
            const Vec3 normal = glm::normalize(normal_matrix * face.normal);
            // The plane is positive outside the face: normal (0, 0, 1) through z = 2 stores w =
            // -2, and an eye at z = 5 gives 3.
            planes_.emplace_back(normal, -glm::dot(normal, to_world(m, face.point)));
        }
        // The bounding sphere of the mesh's corners bounds the convex mesh.
        Vec3 lo(FLT_MAX), hi(-FLT_MAX);
        for (int p = 0; p < shape->point_count; ++p) {
            const Vec3 corner = to_world(m, points_[size_t(shape->first_point + p)]);
            lo = glm::min(lo, corner);
            hi = glm::max(hi, corner);
        }
        placed.centre = 0.5f * (lo + hi);
        // A second pass, since the centre is known only after all corners; the distance to the
        // farthest corner can be less than half the box's diagonal.
        for (int p = 0; p < shape->point_count; ++p)
            placed.radius =
                std::max(placed.radius, glm::length(to_world(m, points_[size_t(shape->first_point + p)]) - placed.centre));
        placed.radius *= 1.0f + 1e-5f;

        if (runs_.empty() || runs_.back().colour != part.node->Col || runs_.back().spec != part.node->spec)
            runs_.push_back({part.node->Col, part.node->spec, parts_.size(), parts_.size()});
        parts_.push_back(placed);
        runs_.back().end = parts_.size();
    }
    flat_ = new ShaderProgramFlat();
    phong_ = new ShaderProgramPhong();
    // Comes last: it needs the final parts_ and the attribute location from flat_.
    build_flat();
}

const MeshBatch::Shape* MeshBatch::shape_of(const std::vector<int>* indices)
{
    // Compares addresses, not contents: parts share a shape only when they point to the same index
    // list.
    for (const auto& shape : shapes_)
        if (shape->indices == indices)
            return shape.get();
    auto shape = std::make_unique<Shape>();
    shape->indices = indices;
    // The list must not be empty, as both iterators are dereferenced. Indices 8 to 15 give
    // first_point 8 and point_count 8, and index 10 becomes 2 below.
    const auto range = std::minmax_element(indices->begin(), indices->end());
    shape->first_point = *range.first;
    shape->point_count = *range.second - *range.first + 1;
    shape->faces = planar_faces(*indices, points_);
    for (MeshFace& face : shape->faces)
        for (int& index : face.indices)
            index -= shape->first_point;
    // Parts hold raw Shape pointers; owning each through unique_ptr keeps its address fixed while
    // the vector grows.
    shapes_.push_back(std::move(shape));
    return shapes_.back().get();
}

void MeshBatch::build_flat()
{
    std::vector<Vec3>& vertices = world_points_;
    for (Part& part : parts_) {
        part.first_vertex = GLuint(vertices.size());
        for (int p = 0; p < part.shape->point_count; ++p)
            vertices.push_back(to_world(part.node->transfo, points_[size_t(part.shape->first_point + p)]));
    }
    glGenVertexArrays(1, &flat_vao_);
    glBindVertexArray(flat_vao_);
    upload(GL_ARRAY_BUFFER, GLsizeiptr(sizeof(Vec3) * vertices.size()), vertices.data(), GL_STATIC_DRAW);
    glEnableVertexAttribArray(GLuint(flat_->idOfVertexAttribute));
    glVertexAttribPointer(GLuint(flat_->idOfVertexAttribute), 3, GL_FLOAT, GL_FALSE, 0, nullptr);
    // The faces of each frame go here; recorded in the vertex array.
    frame_elements_ = upload(GL_ELEMENT_ARRAY_BUFFER, 0, nullptr, GL_STREAM_DRAW);
    // The vertex array is released first: unbinding the element buffer while it is bound would
    // erase the recorded binding.
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, 0);
}

void MeshBatch::append_faces_toward(const Part& part, const ViewVolume& volume, unsigned hidden_faces)
{
    const std::vector<MeshFace>& faces = part.shape->faces;
    for (size_t f = 0; f < faces.size(); ++f) {
        // Bit f drops face f, so a mask of 5 drops faces 0 and 2. Faces from 8 up are judged by
        // their plane alone.
        if (!volume.faces_eye(planes_[part.first_plane + f]) || (f < 8 && (hidden_faces >> f & 1u) != 0))
            continue;
        const std::vector<int>& triangles = faces[f].indices;
        for (size_t t = 0; t + 2 < triangles.size(); t += 3) {
            frame_indices_.push_back(part.first_vertex + GLuint(triangles[t]));
            // A mirroring transform turns the winding round.
            frame_indices_.push_back(part.first_vertex + GLuint(triangles[part.mirrored ? t + 2 : t + 1]));
            frame_indices_.push_back(part.first_vertex + GLuint(triangles[part.mirrored ? t + 1 : t + 2]));
        }
    }
}

void MeshBatch::sort_by_distance()
{
    // Nearest first pays, the exact order does not: a counting sort into
    // steps of distance, in one pass whatever the count.
    constexpr int kSteps = 1024;
    if (by_distance_.empty())
        return;
    float nearest = by_distance_[0].first, farthest = nearest;
    for (const auto& entry : by_distance_) {
        nearest = std::min(nearest, entry.first);
        farthest = std::max(farthest, entry.first);
    }
    // The floor avoids dividing by zero when all distances are equal. Distances from 2 to 10 give
    // 127.875 steps per unit, so 6 falls in step 511 and 10 in step 1023, the last.
    const float per_step = float(kSteps - 1) / std::max(farthest - nearest, 1e-6f);
    std::vector<int>& starts = distance_steps_;
    starts.assign(kSteps + 1, 0);
    // Counts are stored one slot up, so the running sum turns them into start positions: counts 2,
    // 0, 3 become starts 0, 2, 2, 5.
    for (const auto& entry : by_distance_)
        ++starts[size_t((entry.first - nearest) * per_step) + 1];
    for (int k = 0; k < kSteps; ++k)
        starts[size_t(k + 1)] += starts[size_t(k)];
    sorted_.resize(by_distance_.size());
    for (const auto& entry : by_distance_)
        sorted_[size_t(starts[size_t((entry.first - nearest) * per_step)]++)] = entry;
    by_distance_.swap(sorted_);
}

void MeshBatch::choose(const ViewVolume& volume, OcclusionBuffer* occlusion, std::vector<const Node*>& as_meshes)
{
    // Parts handed to as_meshes keep kHidden, so draw_flat does not draw them a second time.
    choice_.assign(parts_.size(), kHidden);
    by_distance_.clear();
    const bool occluding = occlusion != nullptr && occlusion->usable();
    for (size_t i = 0; i < parts_.size(); ++i) {
        const Part& part = parts_[i];
        if (!volume.may_see(part.centre, part.radius))
            continue;
        // Tested before occlusion, so a part reaching the near plane never enters the buffer.
        // as_meshes is appended to, not cleared.
        if (volume.reaches_near_plane(part.centre, part.radius))
            as_meshes.push_back(part.node);
        else if (occluding && part.shape->faces.size() <= size_t(OcclusionBuffer::kMaxPlanes))
            by_distance_.emplace_back(glm::length(part.centre - volume.eye()), std::uint32_t(i));
        else
            choice_[i] = kShown;
    }
    sort_by_distance();
    for (const auto& entry : by_distance_) {
        const Part& part = parts_[entry.second];
        // The returned item number is never negative, so it cannot be mistaken for kHidden or
        // kShown. The buffer keeps these pointers until resolve reads them, so planes_ and
        // world_points_ must not be reallocated in between.
        choice_[entry.second] = occlusion->add_convex(&planes_[part.first_plane], int(part.shape->faces.size()),
                                                      &world_points_[part.first_vertex], part.shape->point_count);
    }
}

void MeshBatch::draw_flat(const ViewVolume& volume, const Mat4& view, const Mat4& projection,
                          const OcclusionBuffer* occlusion)
{
    frame_indices_.clear();
    frame_run_ends_.clear();
    for (const Run& run : runs_) {
        for (size_t i = run.begin; i < run.end; ++i) {
            const int choice = choice_[i];
            if (choice == kShown)
                append_faces_toward(parts_[i], volume, 0);
            else if (choice >= 0 && occlusion->may_show(choice))
                append_faces_toward(parts_[i], volume, occlusion->hidden_faces(choice));
        }
        // Recorded even for a run with nothing to draw, to keep these ends parallel to runs_.
        frame_run_ends_.push_back(GLsizei(frame_indices_.size()));
    }

    flat_->startUseProgram();
    flat_->sendViewMatrix(view);
    flat_->sendProjectionMatrix(projection);
    glBindVertexArray(flat_vao_);
    // Fills frame_elements_ through the vertex array's own element binding, so the array must be
    // bound first.
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, GLsizeiptr(sizeof(GLuint) * frame_indices_.size()), frame_indices_.data(),
                 GL_STREAM_DRAW);
    // Ends of 36, 36, 90 draw 36 indices from 0, skip the second run, then draw 54 from index 36,
    // byte offset 144.
    GLsizei first = 0;
    for (size_t r = 0; r < runs_.size(); ++r) {
        const GLsizei count = frame_run_ends_[r] - first;
        if (count > 0) {
            glUniform3fv(flat_->idOfColorUniform, 1, &runs_[r].colour[0]);
            glUniform3fv(flat_->idOfBColorUniform, 1, &runs_[r].colour[0]);
            glDrawElements(GL_TRIANGLES, count, GL_UNSIGNED_INT,
                           reinterpret_cast<const void*>(sizeof(GLuint) * size_t(first)));
        }
        first = frame_run_ends_[r];
    }
    glBindVertexArray(0);
    flat_->stopUseProgram();
}

void MeshBatch::build_lit()
{
    // Every triangle its own three corners, for a normal of its own.
    struct LitVertex
    {
        Vec3 position;
        Vec3 normal;
    };
    std::vector<LitVertex> vertices;
    for (const Run& run : runs_) {
        const GLint first = GLint(vertices.size());
        for (size_t i = run.begin; i < run.end; ++i) {
            const Part& part = parts_[i];
            const std::vector<int>& mesh = *part.shape->indices;
            for (size_t t = 0; t + 2 < mesh.size(); t += 3) {
                // Swapping two corners undoes the mirroring, so the cross product below points
                // outward and the GL's culling sees the front side.
                const std::array<int, 3> corners =
                    part.mirrored ? std::array<int, 3>{mesh[t], mesh[t + 2], mesh[t + 1]}
                                  : std::array<int, 3>{mesh[t], mesh[t + 1], mesh[t + 2]};
                Vec3 p[3];
                for (int k = 0; k < 3; ++k)
                    p[k] = to_world(part.node->transfo, points_[size_t(corners[size_t(k)])]);
                // Taken from world-space corners, so no normal matrix is needed.
                const Vec3 normal = glm::normalize(glm::cross(p[1] - p[0], p[2] - p[0]));
                for (const Vec3& corner : p)
                    vertices.push_back({corner, normal});
            }
        }
        // One range per run, in the same order, because draw_lit indexes both with r.
        lit_ranges_.emplace_back(first, GLsizei(vertices.size()) - first);
    }

    glGenVertexArrays(1, &lit_vao_);
    glBindVertexArray(lit_vao_);
    upload(GL_ARRAY_BUFFER, GLsizeiptr(sizeof(LitVertex) * vertices.size()), vertices.data(), GL_STATIC_DRAW);
    const GLsizei stride = GLsizei(sizeof(LitVertex));
    glEnableVertexAttribArray(GLuint(phong_->idOfVertexAttribute));
    glVertexAttribPointer(GLuint(phong_->idOfVertexAttribute), 3, GL_FLOAT, GL_FALSE, stride, nullptr);
    glEnableVertexAttribArray(GLuint(phong_->idOfNormalAttribute));
    glVertexAttribPointer(GLuint(phong_->idOfNormalAttribute), 3, GL_FLOAT, GL_FALSE, stride,
                          reinterpret_cast<const void*>(sizeof(Vec3)));
    glBindVertexArray(0);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
}

void MeshBatch::draw_lit(const Mat4& view, const Mat4& projection, const Vec3& light_eye)
{
    if (lit_vao_ == 0)
        build_lit();
    const GLint light = glGetUniformLocation(phong_->programId(), "lightPosition");
    const GLint spec = glGetUniformLocation(phong_->programId(), "spec");
    // Must precede the uniform calls, which write to the program in use; the location lookups
    // above do not need it.
    phong_->startUseProgram();
    phong_->sendViewMatrix(view);
    phong_->sendProjectionMatrix(projection);
    glUniform3fv(light, 1, &light_eye[0]);
    glBindVertexArray(lit_vao_);
    for (size_t r = 0; r < runs_.size(); ++r) {
        glUniform3fv(phong_->idOfColorUniform, 1, &runs_[r].colour[0]);
        glUniform3fv(phong_->idOfBColorUniform, 1, &runs_[r].colour[0]);
        glUniform1f(spec, runs_[r].spec);
        glDrawArrays(GL_TRIANGLES, lit_ranges_[r].first, lit_ranges_[r].second);
    }
    glBindVertexArray(0);
    phong_->stopUseProgram();
}
