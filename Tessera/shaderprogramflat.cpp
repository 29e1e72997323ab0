/*
 * Loads the flat program and looks up its matrices, vertex input and two colours; no normal matrix
 * is looked up, so sendViewMatrix sends none.
 */
#include "Tessera/shaderprogramflat.h"

ShaderProgramFlat::ShaderProgramFlat()
{
    load("flatshader.vert", "flatshader.frag");
    idOfProjectionMatrix = glGetUniformLocation(m_programId, "projectionMatrix");
    idOfViewMatrix = glGetUniformLocation(m_programId, "viewMatrix");
    idOfVertexAttribute = glGetAttribLocation(m_programId, "vertex_in");
    idOfColorUniform = glGetUniformLocation(m_programId, "color");
    idOfBColorUniform = glGetUniformLocation(m_programId, "bcolor");
}
