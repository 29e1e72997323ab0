/*
 * Loads the frame program; its matrix locations stay at -1, which OpenGL ignores when a uniform is
 * set.
 */
#include "Tessera/shaderprogramframe.h"

ShaderProgramFrame::ShaderProgramFrame()
{
    load("frameshader.vert", "frameshader.frag");
    idOfVertexAttribute = glGetAttribLocation(m_programId, "vertex_in");
    idOfFrameUniform = glGetUniformLocation(m_programId, "frame");
    idOfCoverageUniform = glGetUniformLocation(m_programId, "coverage");
}
