/*
 * Loads the shader pair first, because the uniform and attribute locations cached afterwards can
 * only be queried from a linked program.
 */
#include "Tessera/shaderprogramphong.h"

ShaderProgramPhong::ShaderProgramPhong()
{
    load("phongshader.vert", "phongshader.frag");
    idOfProjectionMatrix = glGetUniformLocation(m_programId, "projectionMatrix");
    idOfViewMatrix = glGetUniformLocation(m_programId, "viewMatrix");
    idOfNormalMatrix = glGetUniformLocation(m_programId, "normalMatrix");
    // A name not active in the program gives -1, which glUniform calls ignore but
    // glVertexAttribPointer rejects.
    idOfVertexAttribute = glGetAttribLocation(m_programId, "vertex_in");
    idOfNormalAttribute = glGetAttribLocation(m_programId, "normal_in");
    idOfColorUniform = glGetUniformLocation(m_programId, "color");
    idOfBColorUniform = glGetUniformLocation(m_programId, "bcolor");
}
