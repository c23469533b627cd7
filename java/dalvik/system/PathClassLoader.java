package dalvik.system;

/**
 * Stand-in of the application's class loader. Like the platform's, its findClass accepts the
 * slash-separated names that native code uses as well as binary names.
 */
public class PathClassLoader extends ClassLoader {
  public PathClassLoader(String dexPath, ClassLoader parent) {
    super(parent);
  }

  @Override
  protected Class<?> findClass(String name) throws ClassNotFoundException {
    return Class.forName(name.replace('/', '.'), false, getParent());
  }
}
