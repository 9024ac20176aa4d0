#version 330 core
// Shading of the game world: the lit wall factors, the route and effect lights, the
// ship's lamp, the appearance tints and a fog toward the surface colour.

struct PointLight {
    vec4 position;  // xyz, intensity
    vec4 color;     // rgb, kind weight
};

layout(std140) uniform Frame {
    mat4 viewProjection;
    vec4 player;       // ship position, lamp strength
    vec4 forwardTime;  // ship forward, elapsed seconds
    vec4 tintA;
    vec4 tintB;
    vec4 ink;
    vec4 surface;
    vec4 fog;          // fog start, fog end, fog amount, light count
    vec4 pass;
} frame;

layout(std140) uniform Lights {
    PointLight lights[24];
};

in vec3 worldPosition;
in vec3 worldNormal;
in vec4 albedo;
in vec2 lighting;
in float tone;
in float glow;

out vec4 fragColor;

void main() {
    vec3 n = worldNormal;
    float nl = length(n);
    n = nl > 1e-6 ? n / nl : vec3(0.0, 1.0, 0.0);

    float pointLight = 0.0;
    int count = int(frame.fog.w);
    for (int i = 0; i < 24; ++i) {
        if (i >= count) break;
        vec3 d = lights[i].position.xyz - worldPosition;
        float dist = max(length(d), 1e-3);
        float facing = max(dot(n, d / dist), 0.0);
        pointLight += lights[i].position.w * lights[i].color.w * facing / (1.0 + 0.012 * dist * dist);
    }

    vec3 toShip = frame.player.xyz - worldPosition;
    float shipDistance = max(length(toShip), 1e-3);
    vec3 toShipDir = toShip / shipDistance;
    float cone = max(dot(-toShipDir, normalize(frame.forwardTime.xyz + vec3(1e-6))), 0.0);
    float lamp = frame.player.w * cone * cone * max(dot(n, toShipDir), 0.0) / (1.0 + 0.004 * shipDistance * shipDistance);

    float light = 0.34 + 0.42 * lighting.x + 0.22 * pointLight + lamp;
    light *= 0.62 + 0.38 * lighting.y;
    light = clamp(light, 0.0, 1.25);

    vec3 tinted = mix(frame.tintB.rgb, frame.tintA.rgb, clamp(light, 0.0, 1.0));
    vec3 color = mix(albedo.rgb, tinted, 0.35) * (0.78 + 0.22 * light) + 0.015 * (tone - 1.5);
    color = mix(color, frame.ink.rgb, clamp(glow, 0.0, 1.1) * 0.45);

    float fogAmount = clamp((shipDistance - frame.fog.x) / max(frame.fog.y - frame.fog.x, 1.0), 0.0, 1.0) * frame.fog.z;
    color = mix(color, frame.surface.rgb, fogAmount);
    fragColor = vec4(clamp(color, 0.0, 1.0), 1.0);
}
