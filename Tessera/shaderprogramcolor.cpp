/*
 * Loads the single-colour program and looks up its locations; the normal matrix stays at -1, so
 * sendViewMatrix skips it.
 */
#include "Tessera/shaderprogramcolor.h"

ShaderProgramColor::ShaderProgramColor()
{
    load("colorshader.vert", "colorshader.frag");
    idOfProjectionMatrix = glGetUniformLocation(m_programId, "projectionMatrix");
    idOfViewMatrix = glGetUniformLocation(m_programId, "viewMatrix");
    idOfVertexAttribute = glGetAttribLocation(m_programId, "vertex_in");
    idOfColorUniform = glGetUniformLocation(m_programId, "color");
}
