/*
 * Drives a Bullet world that holds one dynamic ship, a compound of convex hulls, and one static
 * triangle mesh, behind a C interface. Creation weighs the hulls, aligns the body with their
 * principal axes and takes the mesh from a one-slot cache shared between worlds. A step turns
 * target velocities into a force and a torque, runs them over substeps, folds the contacts into
 * one record and reports it. That record's normal carries over and shapes the next step. A use
 * count guarded by a mutex ties the cache to the live worlds, so a created world has to end in the
 * destroy call.
 */
#include "Tarvello/Bridges/Physics/VortanePhysicsBridge.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <BulletCollision/CollisionDispatch/btInternalEdgeUtility.h>
#include <LinearMath/btConvexHullComputer.h>
#include <btBulletDynamicsCommon.h>

#ifndef VORTANE_BULLET_BUILD
// Handed out by vortane_physics_version when the build defines no string of its own.
#define VORTANE_BULLET_BUILD "unknown"
#endif

namespace {

#if defined(BT_USE_DOUBLE_PRECISION)
#error "the bridge narrows to single precision"
#endif

// One line goes out in several writes; the caller here holds libraryMutex, which keeps its pieces
// together.
void vortane_physics_log(const char* format, ...) {
    std::fputs("Vortane/Bullet: ", stderr);
    va_list args;
    va_start(args, format);
    std::vfprintf(stderr, format, args);
    va_end(args);
    std::fputc('\n', stderr);
}

// The cached track mesh with what it needs to live: vertex storage and edge infos.
struct TrackShape {
    // The shape points into the mesh without owning it, so the mesh is declared first and
    // destroyed last.
    std::unique_ptr<btTriangleMesh> mesh;
    std::unique_ptr<btBvhTriangleMeshShape> shape;
    std::unique_ptr<btTriangleInfoMap> edges;
};

// Guards engineUsers. releaseEngineUse takes cacheMutex while holding this one, so code that needs
// both must lock in that order.
std::mutex libraryMutex;
// Counts live worlds plus creations still in progress.
int engineUsers = 0;
// Guards cachedTrack and cachedKey, which have to change together.
std::mutex cacheMutex;
std::shared_ptr<TrackShape> cachedTrack;
std::uint64_t cachedKey = 0;

// Smooths contacts on the shared edges of flat-joined wall triangles.
bool adjustEdgeContacts(btManifoldPoint& cp, const btCollisionObjectWrapper* w0, int part0, int index0,
                        const btCollisionObjectWrapper* w1, int part1, int index1) {
    // Contacts carry neither friction nor bounce, so the solver just stops motion into the surface
    // and leaves sliding alone.
    cp.m_combinedFriction = 0;
    cp.m_combinedRestitution = 0;
    // The test reads the collision object's own shape, because during mesh contacts the wrapper's
    // shape is a single triangle. Bullet's edge function wants the mesh side first, with that
    // side's part and triangle index, hence the swapped arguments.
    if (w1->getCollisionObject()->getCollisionShape()->getShapeType() == TRIANGLE_MESH_SHAPE_PROXYTYPE)
        btAdjustInternalEdgeContacts(cp, w1, w0, part1, index1);
    else if (w0->getCollisionObject()->getCollisionShape()->getShapeType() == TRIANGLE_MESH_SHAPE_PROXYTYPE)
        btAdjustInternalEdgeContacts(cp, w0, w1, part0, index0);
    return true;
}

// Registers one user, and the first one also checks the Bullet version and installs the contact
// callback. On failure the count stays as it was, so no release is due.
bool takeEngineUse() {
    std::lock_guard guard(libraryMutex);
    if (engineUsers == 0) {
        if (btGetVersion() != BT_BULLET_VERSION) {
            vortane_physics_log("Bullet version mismatch between bridge and libBullet");
            return false;
        }
        // This hook is global to Bullet, not tied to one world; it fires for objects flagged with
        // CF_CUSTOM_MATERIAL_CALLBACK, as the track body is.
        gContactAddedCallback = adjustEdgeContacts;
    }
    ++engineUsers;
    return true;
}

// Gives back one use; the last one empties the track cache.
void releaseEngineUse() {
    std::lock_guard guard(libraryMutex);
    if (--engineUsers == 0) {
        // Declared outside the inner block so that the mesh is freed after cacheMutex is unlocked.
        std::shared_ptr<TrackShape> released;
        {
            std::lock_guard cache(cacheMutex);
            released = std::move(cachedTrack);
            cachedTrack.reset();
            cachedKey = 0;
        }
    }
}

// Folds the raw bytes, 72 per triangle, into 64 bits. Order and exact bit patterns count, so the
// same triangles in another order give a different key in practice. The caller bounds the count
// beforehand, which keeps n from overflowing.
std::uint64_t trackKey(const double* triangles, std::uint64_t count) {
    std::uint64_t k = 0x14650fb0739d0383ull;
    const auto* bytes = reinterpret_cast<const unsigned char*>(triangles);
    const std::uint64_t n = count * 9 * sizeof(double);
    for (std::uint64_t i = 0; i < n; ++i) k = (k ^ bytes[i]) * 0x100000001b3ull;
    return k;
}

// A mesh of the finite, non-degenerate triangles; none when nothing is left.
std::shared_ptr<TrackShape> buildTrack(const double* t, std::uint64_t count) {
    auto track = std::make_shared<TrackShape>();
    // The flags choose 32-bit indices, so the mesh may exceed 65,535 vertices, and three floats
    // per vertex.
    track->mesh = std::make_unique<btTriangleMesh>(true, false);
    for (std::uint64_t i = 0; i < count; ++i) {
        const double* c = t + i * 9;
        bool finite = true;
        // The bound keeps the later narrowing to float finite: a coordinate such as 1e300 would
        // otherwise become infinite.
        for (int k = 0; k < 9; ++k) finite = finite && std::isfinite(c[k]) && std::fabs(c[k]) < 1e18;
        if (!finite) continue;
        const btVector3 a{float(c[0]), float(c[1]), float(c[2])};
        const btVector3 b{float(c[3]), float(c[4]), float(c[5])};
        const btVector3 d{float(c[6]), float(c[7]), float(c[8])};
        const btVector3 n = (b - a).cross(d - a);
        // The length of n is twice the area. Legs of 0.01 and 0.001 give 1e-5, squared 1e-10, and
        // stay; legs of 0.001 and 0.0001 give 1e-14 squared and are dropped. The negated
        // comparison also drops NaN, and the second test drops a square that overflowed.
        if (!(n.length2() > 1e-12f) || !std::isfinite(n.length2())) continue;
        // Vertices are not merged here; the edge pass below finds neighbours by comparing
        // positions.
        track->mesh->addTriangle(a, b, d, false);
    }
    if (track->mesh->getNumTriangles() == 0) return nullptr;
    track->shape = std::make_unique<btBvhTriangleMeshShape>(track->mesh.get(), true);
    track->edges = std::make_unique<btTriangleInfoMap>();
    // Edges that bend by more than 5 degrees keep their contact normals unadjusted, so real
    // corners still act as corners.
    track->edges->m_maxEdgeAngleThreshold = btScalar(5.0 * SIMD_PI / 180.0);
    // Leaves a plain pointer to the edge map in the shape, which is why TrackShape keeps both
    // alive together.
    btGenerateInternalEdgeInfo(track->shape.get(), track->edges.get());
    return track;
}

struct Matrix3 {
    double m[3][3] = {};
};

// Volume, centre and second moment (about the origin, unit density) of a convex hull.
struct HullMass {
    double volume = 0;
    double center[3] = {};
    Matrix3 covariance;
};

// Splits the hull into tetrahedra between an inner point and a fan of triangles on each face, then
// sums their signed volumes and moments. Returns false, with out untouched, for flat or tiny
// input.
bool hullMass(const std::vector<float>& pts, HullMass& out) {
    btConvexHullComputer hull;
    // The two zeros switch shrinking off, so the hull spans the points as given.
    hull.compute(pts.data(), 3 * sizeof(float), static_cast<int>(pts.size() / 3), 0.f, 0.f);
    // A tetrahedron is the smallest solid, with four vertices and four faces.
    if (hull.vertices.size() < 4 || hull.faces.size() < 4) return false;
    btVector3 ref(0, 0, 0);
    for (int i = 0; i < hull.vertices.size(); ++i) ref += hull.vertices[i];
    ref /= btScalar(hull.vertices.size());
    // The vertex average lies inside the hull, so the tetrahedra share one sign and stay small.
    // The moments still refer to the origin, since p holds full coordinates.
    const double o[3] = {ref.x(), ref.y(), ref.z()};
    double volume = 0;
    double moment[3] = {};
    Matrix3 cov;
    for (int f = 0; f < hull.faces.size(); ++f) {
        const btConvexHullComputer::Edge* first = &hull.edges[hull.faces[f]];
        const int v0 = first->getSourceVertex();
        const btConvexHullComputer::Edge* e = first->getNextEdgeOfFace();
        // Walks the face until an edge leads back to v0. A face v0, v1, v2, v3 yields the
        // triangles v0 v1 v2 and v0 v2 v3.
        while (e->getTargetVertex() != v0) {
            const btVector3& a = hull.vertices[v0];
            const btVector3& b = hull.vertices[e->getSourceVertex()];
            const btVector3& c = hull.vertices[e->getTargetVertex()];
            const double p[4][3] = {{o[0], o[1], o[2]},
                                    {a.x(), a.y(), a.z()},
                                    {b.x(), b.y(), b.z()},
                                    {c.x(), c.y(), c.z()}};
            const double u[3] = {p[1][0] - o[0], p[1][1] - o[1], p[1][2] - o[2]};
            const double v[3] = {p[2][0] - o[0], p[2][1] - o[1], p[2][2] - o[2]};
            const double w[3] = {p[3][0] - o[0], p[3][1] - o[1], p[3][2] - o[2]};
            const double det = u[0] * (v[1] * w[2] - v[2] * w[1]) - u[1] * (v[0] * w[2] - v[2] * w[0]) +
                               u[2] * (v[0] * w[1] - v[1] * w[0]);
            const double vol = det / 6;
            volume += vol;
            double s[3] = {};
            for (const auto& q : p)
                for (int k = 0; k < 3; ++k) s[k] += q[k];
            // A tetrahedron's centroid is the mean of its four corners, weighted here by its
            // signed volume.
            for (int k = 0; k < 3; ++k) moment[k] += vol * s[k] / 4;
            // Second moment of a tetrahedron: V/20 (sum of v v^T + (sum v)(sum v)^T).
            for (int r = 0; r < 3; ++r)
                for (int c2 = 0; c2 < 3; ++c2) {
                    double sum = s[r] * s[c2];
                    for (const auto& q : p) sum += q[r] * q[c2];
                    // For corners at the origin and at 1 on each axis, the volume is 1/6 and the
                    // xx sum is 1 + 1, giving 1/120 * 2 = 1/60.
                    cov.m[r][c2] += vol / 20 * sum;
                }
            e = e->getNextEdgeOfFace();
        }
    }
    // A negative total means the faces wind the other way. All three sums flip together, so the
    // centre stays the same and the second moment becomes positive.
    if (volume < 0) {
        volume = -volume;
        for (double& m : moment) m = -m;
        for (auto& row : cov.m)
            for (double& x : row) x = -x;
    }
    if (!(volume > 1e-9)) return false;
    out.volume = volume;
    for (int k = 0; k < 3; ++k) out.center[k] = moment[k] / volume;
    out.covariance = cov;
    return true;
}

bool finite3(double a, double b, double c) { return std::isfinite(a) && std::isfinite(b) && std::isfinite(c); }

void put3(double* out, const btVector3& v) {
    out[0] = v.x();
    out[1] = v.y();
    out[2] = v.z();
}

// Written as x, y, z, w, the order in which vortane_physics_reset takes its quaternion.
void put4(double* out, const btQuaternion& q) {
    out[0] = q.x();
    out[1] = q.y();
    out[2] = q.z();
    out[3] = q.w();
}

}  // namespace

// Declaration order matters: the Bullet world takes pointers to the four members before it, and
// members are destroyed in reverse.
struct VortanePhysicsBridgeWorld {
    // Set as the last act of creation; the calls that move or measure the ship refuse a world
    // without it.
    bool valid = false;
    btDefaultCollisionConfiguration configuration;
    btCollisionDispatcher dispatcher{&configuration};
    btDbvtBroadphase broadphase;
    btSequentialImpulseConstraintSolver solver;
    btDiscreteDynamicsWorld world{&dispatcher, &broadphase, &solver, &configuration};

    // Shares ownership with the cache and with other worlds on the same track, so replacing the
    // cache entry does not pull the mesh from under this world.
    std::shared_ptr<TrackShape> track;
    // Owns the hulls that the compound refers to by plain pointer, and is declared before it so as
    // to outlive it.
    std::vector<std::unique_ptr<btConvexHullShape>> hulls;
    std::unique_ptr<btCompoundShape> compound;
    std::unique_ptr<btRigidBody> trackBody;
    std::unique_ptr<btRigidBody> player;
    // Ship reference point to centre of mass and principal axes.
    btTransform principal = btTransform::getIdentity();
    float mass = 0;
    float maxAngularVelocity = 0;

    // These two carry over between steps. The normal outlasts the contact and is cleared by a
    // reset.
    bool previousTouching = false;
    btVector3 rememberedNormal{0, 0, 0};

    // The contact of the step being run.
    struct Contact {
        bool touching = false;
        btVector3 normal{0, 0, 0};
        btVector3 point{0, 0, 0};
        float impactSpeed = 0;
        float slideSpeed = 0;
        float penetration = 0;
        std::uint32_t region = 0;
        // Counts manifolds with a touching point, summed over the substeps, so one lasting contact
        // over four substeps adds four.
        std::uint32_t callbacks = 0;
        float impulse = 0;
    } contact;
    // Impact speeds are measured against this velocity, because after a substep the solver has
    // already removed the motion into the wall.
    btVector3 velocityAtStart{0, 0, 0};

    // The bodies are destroyed before the Bullet world, so they must leave it first. Either may be
    // null if creation stopped early.
    ~VortanePhysicsBridgeWorld() {
        if (player) world.removeRigidBody(player.get());
        if (trackBody) world.removeRigidBody(trackBody.get());
    }

    // Undoes the body = ship * principal product that vortane_physics_reset applies.
    btTransform shipTransform() const { return player->getWorldTransform() * principal.inverse(); }

    // Folds the current manifolds into the contact record, keeping the one with the highest impact
    // speed across all substeps.
    void captureContacts() {
        const int count = dispatcher.getNumManifolds();
        for (int i = 0; i < count; ++i) {
            btPersistentManifold* m = dispatcher.getManifoldByIndexInternal(i);
            const bool playerIsA = m->getBody0() == player.get();
            if (!playerIsA && m->getBody1() != player.get()) continue;
            int first = -1;
            float impulseSum = 0;
            float depth = 0;
            for (int k = 0; k < m->getNumContacts(); ++k) {
                const btManifoldPoint& p = m->getContactPoint(k);
                // A small gap still counts as touching: a distance of 0.02 passes with depth 0,
                // while -0.01 passes with depth 0.01.
                if (p.getDistance() > 0.025f) continue;
                // The first touching point supplies the normal, position and region for its whole
                // manifold; impulse and depth use all its touching points.
                if (first < 0) first = k;
                impulseSum += std::max(p.getAppliedImpulse(), 0.f);
                depth = std::max(depth, -p.getDistance());
            }
            if (first < 0) continue;
            ++contact.callbacks;
            const btManifoldPoint& p = m->getContactPoint(first);
            // Bullet's normal points from body B towards body A, so the flip makes it point at the
            // ship in both cases.
            const btVector3 n = playerIsA ? p.m_normalWorldOnB : -p.m_normalWorldOnB;
            // With a starting velocity of (0, -3, 10) and a normal of (0, 1, 0), impact is 3 and
            // slide speed is 10.
            const float impact = std::max(-velocityAtStart.dot(n), 0.f);
            // A weaker hit can raise the impulse but nothing else. Ties fall through, so a contact
            // lasting several substeps with the same normal ends with its latest values.
            if (contact.touching && impact < contact.impactSpeed) {
                contact.impulse = std::max(contact.impulse, impulseSum);
                continue;
            }
            contact.normal = n;
            contact.point = playerIsA ? p.getPositionWorldOnA() : p.getPositionWorldOnB();
            contact.impactSpeed = impact;
            contact.slideSpeed = (velocityAtStart - n * velocityAtStart.dot(n)).length();
            contact.penetration = depth;
            // The ship-side index names the compound child, whose user index holds the region. An
            // index out of range leaves region 0.
            const int child = playerIsA ? p.m_index0 : p.m_index1;
            contact.region = 0;
            if (child >= 0 && child < compound->getNumChildShapes())
                contact.region = static_cast<std::uint32_t>(compound->getChildShape(child)->getUserIndex());
            contact.impulse = impulseSum;
            contact.touching = true;
        }
    }

    // Runs after each substep and scales the whole vector, so direction survives. Both limits are
    // above zero, so the divisions cannot hit a zero length.
    void clampVelocities() {
        btVector3 v = player->getLinearVelocity();
        if (v.length() > 500.f) player->setLinearVelocity(v * (500.f / v.length()));
        btVector3 w = player->getAngularVelocity();
        if (w.length() > maxAngularVelocity) player->setAngularVelocity(w * (maxAngularVelocity / w.length()));
    }
};

extern "C" {

// Returns a world the caller must pass to vortane_physics_destroy, or null with no engine use left
// held. Part starts and counts are in points of three doubles, not in single values.
VortanePhysicsBridgeWorld* vortane_physics_create(const double* triangles, uint64_t triangleCount, const double* points,
                                                  const uint32_t* partStarts, const uint32_t* partCounts,
                                                  const uint32_t* partRegions, uint64_t partCount, double mass,
                                                  double inertiaMultiplier, double maxAngularVelocity) {
    if (!triangles || !points || !partStarts || !partCounts || !partRegions || triangleCount == 0 || partCount == 0)
        return nullptr;
    // Written as negated comparisons so that NaN fails too. An infinite maxAngularVelocity passes
    // and simply leaves spin uncapped.
    if (!(mass > 0) || !(inertiaMultiplier > 0) || !(maxAngularVelocity > 0)) return nullptr;
    if (!std::isfinite(mass) || !std::isfinite(inertiaMultiplier)) return nullptr;
    // The key walks the bytes of every triangle: the count must describe real memory.
    if (triangleCount > (UINT64_MAX / 72)) return nullptr;
    // From here on each failure exit must give this use back, which is what the fail lambda is
    // for.
    if (!takeEngineUse()) return nullptr;

    auto w = std::make_unique<VortanePhysicsBridgeWorld>();
    w->world.setGravity(btVector3(0, -9.81f, 0));

    const std::uint64_t key = trackKey(triangles, triangleCount);
    {
        // The lock is held through the build, so two worlds created at once with the same
        // triangles build the mesh once.
        std::lock_guard cache(cacheMutex);
        if (cachedTrack && cachedKey == key) {
            w->track = cachedTrack;
        } else if (auto built = buildTrack(triangles, triangleCount)) {
            cachedTrack = built;
            cachedKey = key;
            w->track = std::move(built);
        }
    }
    const auto fail = [&]() -> VortanePhysicsBridgeWorld* {
        // The world goes before the use is released, so it is torn down while the engine still
        // counts it.
        w.reset();
        releaseEngineUse();
        return nullptr;
    };
    if (!w->track) return fail();

    // The hulls, their masses and inertia from their volumes at one density.
    struct Piece {
        std::unique_ptr<btConvexHullShape> shape;
        HullMass mass;
    };
    std::vector<Piece> pieces;
    double totalVolume = 0;
    for (std::uint64_t i = 0; i < partCount; ++i) {
        // Fewer than four points enclose no volume. Such parts are skipped, and creation goes on
        // with the rest.
        if (partCounts[i] < 4) continue;
        std::vector<float> pts;
        bool finite = true;
        for (std::uint32_t k = 0; k < partCounts[i]; ++k) {
            // The start is widened to 64 bits before the addition, so large starts do not wrap.
            const double* p = points + (static_cast<std::uint64_t>(partStarts[i]) + k) * 3;
            finite = finite && finite3(p[0], p[1], p[2]);
            pts.insert(pts.end(), {float(p[0]), float(p[1]), float(p[2])});
        }
        Piece piece;
        if (!finite || !hullMass(pts, piece.mass)) continue;
        piece.shape = std::make_unique<btConvexHullShape>(pts.data(), static_cast<int>(partCounts[i]),
                                                          static_cast<int>(3 * sizeof(float)));
        piece.shape->setMargin(0.015f);
        // captureContacts reads the region back from here when this hull touches.
        piece.shape->setUserIndex(static_cast<int>(partRegions[i]));
        totalVolume += piece.mass.volume;
        pieces.push_back(std::move(piece));
    }
    if (pieces.size() < 2 || !(totalVolume > 0)) return fail();

    // One density serves all hulls: volumes 2 and 6 with mass 800 give 100, so the hulls weigh 200
    // and 600 and the centre lies nearer the larger.
    const double density = mass / totalVolume;
    double com[3] = {};
    Matrix3 cov;
    for (const Piece& p : pieces) {
        for (int k = 0; k < 3; ++k) com[k] += density * p.mass.volume * p.mass.center[k] / mass;
        for (int r = 0; r < 3; ++r)
            for (int c = 0; c < 3; ++c) cov.m[r][c] += density * p.mass.covariance.m[r][c];
    }
    // Shifts the second moment from the ship's origin to the centre of mass (parallel axis
    // theorem), so com must be complete by now.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c) cov.m[r][c] -= mass * com[r] * com[c];
    const double trace = cov.m[0][0] + cov.m[1][1] + cov.m[2][2];
    btMatrix3x3 tensor;
    // Inertia is the trace on the diagonal minus the second moment: a diagonal of 1, 2, 3 has
    // trace 6 and gives 5, 4, 3 before the multiplier.
    for (int r = 0; r < 3; ++r)
        for (int c = 0; c < 3; ++c)
            tensor[r][c] = float(((r == c ? trace : 0.0) - cov.m[r][c]) * inertiaMultiplier);
    btMatrix3x3 axes;
    axes.setIdentity();
    // Afterwards the tensor's diagonal holds the principal moments, and axes turns principal
    // coordinates into ship coordinates. Bullet bodies take just a diagonal inertia, hence this
    // frame.
    tensor.diagonalize(axes, btScalar(0.00001), 20);
    const btVector3 inertia(tensor[0][0], tensor[1][1], tensor[2][2]);
    w->principal = btTransform(axes, btVector3(float(com[0]), float(com[1]), float(com[2])));
    btQuaternion q;
    w->principal.getBasis().getRotation(q);
    w->principal.setRotation(q.normalized());

    w->compound = std::make_unique<btCompoundShape>(true, static_cast<int>(pieces.size()));
    // Hull points are in ship coordinates, so each child is moved into the body frame, centred on
    // the centre of mass.
    const btTransform toBody = w->principal.inverse();
    for (Piece& p : pieces) {
        w->compound->addChildShape(toBody, p.shape.get());
        // Moving the pointer leaves the shape at its address, so the one the compound just stored
        // stays valid.
        w->hulls.push_back(std::move(p.shape));
    }

    w->mass = float(mass);
    w->maxAngularVelocity = float(maxAngularVelocity);
    // The ship first: its manifolds then name it as body 0.
    btRigidBody::btRigidBodyConstructionInfo shipInfo(float(mass), nullptr, w->compound.get(), inertia);
    // Places the ship's reference point at the world origin without rotation.
    shipInfo.m_startWorldTransform = w->principal;
    shipInfo.m_friction = 0;
    shipInfo.m_restitution = 0;
    shipInfo.m_linearDamping = 0;
    shipInfo.m_angularDamping = 0;
    w->player = std::make_unique<btRigidBody>(shipInfo);
    // Must precede addRigidBody, which would otherwise give the ship the world's gravity.
    w->player->setFlags(w->player->getFlags() | BT_DISABLE_WORLD_GRAVITY);
    // Moving more than 0.05 in a substep makes Bullet sweep a sphere of radius 0.3 along the path,
    // so a fast ship does not pass through the thin track.
    w->player->setCcdMotionThreshold(0.05f);
    w->player->setCcdSweptSphereRadius(0.3f);
    w->world.addRigidBody(w->player.get());
    w->player->setGravity(btVector3(0, 0, 0));

    // Zero mass makes the body immovable.
    btRigidBody::btRigidBodyConstructionInfo trackInfo(0, nullptr, w->track->shape.get());
    trackInfo.m_friction = 0;
    trackInfo.m_restitution = 0;
    w->trackBody = std::make_unique<btRigidBody>(trackInfo);
    w->trackBody->setCollisionFlags(w->trackBody->getCollisionFlags() | btCollisionObject::CF_STATIC_OBJECT |
                                    btCollisionObject::CF_CUSTOM_MATERIAL_CALLBACK);
    w->world.addRigidBody(w->trackBody.get());
    w->valid = true;
    return w.release();
}

void vortane_physics_destroy(VortanePhysicsBridgeWorld* world) {
    if (!world) return;
    delete world;
    releaseEngineUse();
}

// Teleports the ship and forgets its contacts. Bad input returns 0 before anything changes.
int vortane_physics_reset(VortanePhysicsBridgeWorld* w, double px, double py, double pz, double qx, double qy,
                          double qz, double qw, double vx, double vy, double vz, double wx, double wy, double wz) {
    if (!w || !w->valid) return 0;
    if (!finite3(px, py, pz) || !finite3(qx, qy, qz) || !std::isfinite(qw) || !finite3(vx, vy, vz) ||
        !finite3(wx, wy, wz))
        return 0;
    // A near-zero quaternion has no direction to normalise; other lengths are accepted, so (0, 0,
    // 0, 2) becomes the identity.
    if (!(qx * qx + qy * qy + qz * qz + qw * qw > 1e-12)) return 0;
    const btQuaternion q = btQuaternion(float(qx), float(qy), float(qz), float(qw)).normalized();
    const btTransform ship(q, btVector3(float(px), float(py), float(pz)));
    const btTransform body = ship * w->principal;
    w->player->setWorldTransform(body);
    w->player->setInterpolationWorldTransform(body);
    // Velocities belong to the centre of mass, whereas the position given is the ship's reference
    // point.
    w->player->setLinearVelocity(btVector3(float(vx), float(vy), float(vz)));
    w->player->setAngularVelocity(btVector3(float(wx), float(wy), float(wz)));
    w->player->setInterpolationLinearVelocity(w->player->getLinearVelocity());
    w->player->setInterpolationAngularVelocity(w->player->getAngularVelocity());
    w->player->clearForces();
    w->player->activate(true);
    w->world.updateSingleAabb(w->player.get());
    // Drops the cached pairs with their manifolds, so contacts from the old place do not act on
    // the new one.
    w->world.getBroadphase()->getOverlappingPairCache()->cleanProxyFromPairs(w->player->getBroadphaseHandle(),
                                                                             &w->dispatcher);
    w->previousTouching = false;
    w->rememberedNormal.setZero();
    return 1;
}

// Steers towards the target velocities over deltaTime, split into collisionSteps substeps, with 0
// taken as 1. An acceleration limit of zero or less means no limit.
int vortane_physics_step(VortanePhysicsBridgeWorld* w, uint32_t collisionSteps, VortanePhysicsStepReport* report,
                         double deltaTime, double targetVx, double targetVy, double targetVz, double targetWx,
                         double targetWy, double targetWz, double maxLinearAcceleration, double maxAngularAcceleration,
                         double normalBlend) {
    if (!w || !report || !(deltaTime > 0) || !std::isfinite(deltaTime) || !w->valid) return 0;
    if (!finite3(targetVx, targetVy, targetVz) || !finite3(targetWx, targetWy, targetWz) ||
        !std::isfinite(maxLinearAcceleration) || !std::isfinite(maxAngularAcceleration))
        return 0;
    btRigidBody& body = *w->player;
    const btVector3 v = body.getLinearVelocity();
    const btVector3 omega = body.getAngularVelocity();
    w->velocityAtStart = v;
    // The last normal and point survive the clearing, so a report without contact still shows
    // them; contactTouching tells the two apart.
    const btVector3 keepNormal = w->contact.normal;
    const btVector3 keepPoint = w->contact.point;
    w->contact = {};
    w->contact.normal = keepNormal;
    w->contact.point = keepPoint;

    const float dt = float(deltaTime);
    // The acceleration that reaches the target in one step: from 10 to 13 in 0.5 s needs 6, and a
    // limit of 4 would end at 12.
    btVector3 a = (btVector3(float(targetVx), float(targetVy), float(targetVz)) - v) / dt;
    if (maxLinearAcceleration > 0 && a.length() > float(maxLinearAcceleration))
        a *= float(maxLinearAcceleration) / a.length();
    // After a touching step, the part of the push into the wall is removed: (2, -5, 0) against the
    // normal (0, 1, 0) becomes (2, 0, 0).
    if (w->previousTouching) {
        const float d = a.dot(w->rememberedNormal);
        if (d < 0) a -= w->rememberedNormal * d;
    }
    btVector3 alpha = (btVector3(float(targetWx), float(targetWy), float(targetWz)) - omega) / dt;
    if (maxAngularAcceleration > 0 && alpha.length() > float(maxAngularAcceleration))
        alpha *= float(maxAngularAcceleration) / alpha.length();
    const btVector3 force = a * w->mass;
    const btVector3 torque = body.getInvInertiaTensorWorld().inverse() * alpha;

    const auto started = std::chrono::steady_clock::now();
    const std::uint32_t steps = std::max<std::uint32_t>(collisionSteps, 1);
    const float sub = dt / float(steps);
    for (std::uint32_t i = 0; i < steps; ++i) {
        body.activate(true);
        // Bullet clears forces at the end of stepSimulation, so they are applied again for each
        // substep.
        body.applyCentralForce(force);
        body.applyTorque(torque);
        // With zero as the substep limit, Bullet runs a single step of exactly this length instead
        // of its fixed-rate clock.
        w->world.stepSimulation(sub, 0, sub);
        w->clampVelocities();
        w->captureContacts();
    }

    const float b = std::isnan(normalBlend) ? 0.f : float(std::clamp(normalBlend, 0.0, 1.0));
    // Blends just when the new normal is within about 10 degrees of the remembered one, so a
    // different wall shows at once. After a reset the remembered normal is zero and fails the
    // length test.
    if (w->contact.touching && w->rememberedNormal.length2() >= 0.5f &&
        w->rememberedNormal.dot(w->contact.normal) >= 0.985f) {
        const btVector3 blended = w->rememberedNormal * (1 - b) + w->contact.normal * b;
        if (blended.length2() > 0) w->contact.normal = blended.normalized();
    }
    const auto ended = std::chrono::steady_clock::now();

    const btTransform ship = w->shipTransform();
    put3(report->position, ship.getOrigin());
    put4(report->orientation, ship.getRotation());
    put3(report->linearVelocity, body.getLinearVelocity());
    put3(report->angularVelocity, body.getAngularVelocity());
    put3(report->contactPoint, w->contact.point);
    put3(report->contactNormal, w->contact.normal);
    put3(report->appliedForce, force);
    put3(report->appliedTorque, torque);
    report->contactImpactSpeed = w->contact.impactSpeed;
    report->contactSlideSpeed = w->contact.slideSpeed;
    report->contactPenetration = w->contact.penetration;
    report->stepSeconds = std::chrono::duration<double>(ended - started).count();
    report->estimatedNormalImpulse = w->contact.impulse;
    report->contactRegion = w->contact.region;
    report->contactCallbackCount = w->contact.callbacks;
    report->contactTouching = w->contact.touching ? 1 : 0;
    report->updateErrors = 0;

    // Stored for the next step. The normal kept is the blended one, so smoothing builds up over
    // successive steps.
    w->previousTouching = w->contact.touching;
    if (w->contact.touching) w->rememberedNormal = w->contact.normal;
    return 1;
}

int vortane_physics_mass_properties(VortanePhysicsBridgeWorld* w, VortanePhysicsMassProperties* out) {
    if (!w || !out || !w->valid) return 0;
    const btRigidBody& body = *w->player;
    out->mass = 1.0 / double(body.getInvMass());
    put3(out->localCenterOfMass, w->principal.getOrigin());
    const btVector3 d = body.getInvInertiaDiagLocal();
    for (int k = 0; k < 3; ++k) out->principalInertia[k] = 1.0 / double(d[k]);
    const btMatrix3x3& r = w->principal.getBasis();
    for (int k = 0; k < 3; ++k) {
        double mkk = 0;
        // Sums one diagonal entry of the inverse inertia in ship axes. An axis halfway between
        // principal moments 1 and 4 gets 0.5 + 0.125 = 0.625, so 1.6 is reported rather than their
        // mean.
        for (int j = 0; j < 3; ++j) mkk += double(r[k][j]) * double(d[j]) * double(r[k][j]);
        out->bodyAxisInertia[k] = 1.0 / mkk;
    }
    btVector3 lo, hi;
    // Passing principal gives the bounds in ship coordinates. They enclose the compound's turned
    // box, so they can exceed the hulls themselves.
    w->compound->getAabb(w->principal, lo, hi);
    put3(out->localBoundsMinimum, lo);
    put3(out->localBoundsMaximum, hi);
    put4(out->inertiaRotation, w->principal.getRotation());
    return 1;
}

int vortane_physics_apply_impulse(VortanePhysicsBridgeWorld* w, VortanePhysicsBodyState* out, double ix, double iy,
                                  double iz) {
    if (!w || !out || !w->valid || !finite3(ix, iy, iz)) return 0;
    w->player->activate(true);
    // Changes velocity at once by impulse over mass, so 500 on a mass of 1000 adds 0.5. The pose
    // stays put, and the speed cap applies in the next step.
    w->player->applyCentralImpulse(btVector3(float(ix), float(iy), float(iz)));
    const btTransform ship = w->shipTransform();
    put3(out->position, ship.getOrigin());
    put4(out->orientation, ship.getRotation());
    put3(out->linearVelocity, w->player->getLinearVelocity());
    put3(out->angularVelocity, w->player->getAngularVelocity());
    return 1;
}

const char* vortane_physics_version(void) { return VORTANE_BULLET_BUILD; }

}  // extern "C"

namespace tarvello::VortanePhysicsBridgeInspection {
// Worlds sharing the cached mesh return the same address. It stays valid while such a world lives.
const void* trackShape(const VortanePhysicsBridgeWorld* world) {
    return world && world->track ? world->track->shape.get() : nullptr;
}
}  // namespace tarvello::VortanePhysicsBridgeInspection
