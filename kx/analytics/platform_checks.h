#ifndef KX_ANALYTICS_PLATFORM_CHECKS_H_
#define KX_ANALYTICS_PLATFORM_CHECKS_H_

// What the session asks of the platform before an update.
//
//   kx::core::AndroidPlatformChecks checks;
//   if (!checks.HasGlContext()) return KX_ERROR_MISSING_GL_CONTEXT;

namespace kx {
namespace core {

class PlatformChecksInterface {
 public:
  virtual ~PlatformChecksInterface() = default;
  // True when the calling thread has a current GL (EGL) context.
  virtual bool HasGlContext() = 0;
};

class AndroidPlatformChecks : public PlatformChecksInterface {
 public:
  bool HasGlContext() override;
};

}  // namespace core
}  // namespace kx

#endif  // KX_ANALYTICS_PLATFORM_CHECKS_H_
