/*
 * Loads the impostor program and looks up its uniforms, then its vertex inputs. Centre and radius,
 * inverse model matrix, colour and specular value are attributes, so they can vary within one
 * draw, while the matrices and light settings are uniforms and hold for the whole draw.
 */
#include "Tessera/shaderprogramimpostor.h"

ShaderProgramImpostor::ShaderProgramImpostor()
{
    load("impostorshader.vert", "impostorshader.frag");
    idOfProjectionMatrix = glGetUniformLocation(m_programId, "projectionMatrix");
    idOfViewMatrix = glGetUniformLocation(m_programId, "viewMatrix");
    idOfInverseViewMatrix = glGetUniformLocation(m_programId, "inverseViewMatrix");
    idOfLitUniform = glGetUniformLocation(m_programId, "lit");
    idOfLightPositionUniform = glGetUniformLocation(m_programId, "lightPosition");
    idOfCenterRadiusAttribute = glGetAttribLocation(m_programId, "center_radius");
    idOfInverseModelAttribute = glGetAttribLocation(m_programId, "inverse_model");
    idOfColorAttribute = glGetAttribLocation(m_programId, "color_in");
    idOfSpecAttribute = glGetAttribLocation(m_programId, "spec_in");
}
